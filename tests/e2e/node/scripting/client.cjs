// A script's client of the scripting service on @grpc/grpc-js, independent of the script library:
// it loads the repository's scripting.proto at run time and is driven by a test over standard
// input and output, one JSON command a line in, one JSON answer a line out (see ../lines.cjs).
// Usage: node client.cjs <protocols-dir> <host:port>
//
// Requests and answers are plain JSON; Struct and Value members are converted here.
// Commands ("metadata" is a list of [key, value] pairs; "timeout" in milliseconds):
//   {op: "call", method, request, metadata}   Produce, Read, Write or InvokeAction -> {reply} | {error}
//   {op: "discover", request, metadata}       Discover, read to its end -> {messages, end}
//   {op: "open", stream, request, metadata}   starts SubscribeProperty             -> {}
//   {op: "next", stream, timeout}             the stream's next value  -> {message} | {end} | {timeout: true}
//   {op: "cancel", stream}                    cancels the call                     -> {}
// {end} and {error} are {code, details} with the gRPC status number.
"use strict";

const { grpc, load, metadataOf, statusOf, unary, Streams, serve } = require("../lines.cjs");

const [protocols, address] = process.argv.slice(2);
const proto = load(protocols, ["scripting/scripting.proto"]);
const client = new proto.scripting.Scripting(address, grpc.credentials.createInsecure());

function toValue(v) {
  if (v === null || v === undefined) return { nullValue: "NULL_VALUE" };
  if (typeof v === "number") return { numberValue: v };
  if (typeof v === "string") return { stringValue: v };
  if (typeof v === "boolean") return { boolValue: v };
  if (Array.isArray(v)) return { listValue: { values: v.map(toValue) } };
  return { structValue: toStruct(v) };
}

function toStruct(object) {
  const fields = {};
  for (const [key, v] of Object.entries(object)) fields[key] = toValue(v);
  return { fields };
}

function fromValue(v) {
  switch (v.kind) {
    case "numberValue":
      return v.numberValue;
    case "stringValue":
      return v.stringValue;
    case "boolValue":
      return v.boolValue;
    case "listValue":
      return (v.listValue.values || []).map(fromValue);
    case "structValue":
      return fromStruct(v.structValue);
    default:
      return null;
  }
}

function fromStruct(s) {
  const out = {};
  for (const [key, v] of Object.entries(s.fields || {})) out[key] = fromValue(v);
  return out;
}

// Per unary method: the request from plain JSON and the answer to it.
const unaries = {
  Produce: [toStruct, fromStruct],
  Read: [(r) => r, fromStruct],
  Write: [(r) => ({ ...r, properties: toStruct(r.properties) }), () => ({})],
  InvokeAction: [(r) => ({ ...r, parameter: toValue(r.parameter) }), fromValue],
};

function discover(request, metadata) {
  return new Promise((resolve) => {
    const messages = [];
    const call = client.Discover(toStruct(request), metadataOf(metadata),
                                 { deadline: Date.now() + 10000 });
    call.on("data", (m) => messages.push(fromStruct(m)));
    call.on("error", (err) => resolve({ messages, end: statusOf(err) }));
    call.on("end", () => resolve({ messages, end: { code: grpc.status.OK, details: "" } }));
  });
}

const streams = new Streams((request, md) => client.SubscribeProperty(request, md), fromValue);

async function run(command) {
  const streamed = streams.run(command);
  if (streamed !== undefined) return streamed;
  switch (command.op) {
    case "call": {
      const [request, reply] = unaries[command.method];
      const got = await unary(client, command.method, request(command.request), command.metadata);
      return got.error ? got : { reply: reply(got.reply) };
    }
    case "discover":
      return discover(command.request, command.metadata);
    default:
      throw new Error("unknown command " + command.op);
  }
}

serve(run, () => client.close());

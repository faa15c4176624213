// An operator app's gRPC client on @grpc/grpc-js, driven by a test over standard input and output:
// one JSON command a line in, one JSON answer a line out, in the order of the commands.
// Usage: node client.cjs <protocols-dir> <host:port>
// NODE_MODULES names the node_modules directory that holds @grpc/grpc-js and @grpc/proto-loader.
//
// Commands ("metadata" is a list of [key, value] pairs; "timeout" in milliseconds):
//   {op: "open", stream, request, metadata}    starts ReceiveUpdates         -> {}
//   {op: "next", stream, timeout}              the stream's next message     -> {message} | {end} | {timeout: true}
//   {op: "cancel", stream}                     cancels the call              -> {}
//   {op: "write", update, metadata}            SendUpdate                    -> {reply} | {error}
//   {op: "token", token, metadata}             SendToken                     -> {reply} | {error}
//   {op: "openMany", count, request, metadata, timeout}
//        opens `count` streams and waits until each has sent READY          -> {ready}
//   {op: "cancelMany"}                         cancels the streams of openMany -> {}
// {end} and {error} are {code, details} with the gRPC status number.
"use strict";

const path = require("path");
const readline = require("readline");

const modules = process.env.NODE_MODULES || "node_modules";
const grpc = require(path.join(modules, "@grpc/grpc-js"));
const loader = require(path.join(modules, "@grpc/proto-loader"));

const [protocols, address] = process.argv.slice(2);
const definition = loader.loadSync(["property/property.proto", "token/authorization.proto"], {
  includeDirs: [protocols],
  keepCase: true,
  longs: Number,
  enums: String,
  defaults: true,
  oneofs: true,
});
const proto = grpc.loadPackageDefinition(definition);
const credentials = grpc.credentials.createInsecure();
const properties = new proto.property.PropertyUpdates(address, credentials);
const tokens = new proto.token.Authorization(address, credentials);

function metadataOf(pairs) {
  const md = new grpc.Metadata();
  for (const [key, value] of pairs || []) md.add(key, value);
  return md;
}

function statusOf(err) {
  return { code: err.code, details: err.details };
}

// A stream's messages, and then its end, in arrival order; `next` waits for the first of them.
class Stream {
  constructor(call) {
    this.call = call;
    this.items = [];
    this.waiter = null;
    call.on("data", (message) => this.push({ message }));
    call.on("error", (err) => this.push({ end: statusOf(err) }));
    call.on("end", () => this.push({ end: { code: grpc.status.OK, details: "" } }));
  }

  push(item) {
    this.items.push(item);
    if (this.waiter) this.waiter();
  }

  async next(timeout) {
    if (!this.items.length) {
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, timeout);
        this.waiter = () => {
          clearTimeout(timer);
          resolve();
        };
      });
      this.waiter = null;
    }
    return this.items.length ? this.items.shift() : { timeout: true };
  }
}

const streams = new Map();
let many = [];

function unary(method, message, metadata) {
  return new Promise((resolve) => {
    method(message, metadataOf(metadata), { deadline: Date.now() + 10000 }, (err, reply) =>
      resolve(err ? { error: statusOf(err) } : { reply }));
  });
}

// Opens streams until `count` have sent READY; each one's handshake is four messages or more.
function openMany({ count, request, metadata, timeout }) {
  return new Promise((resolve) => {
    let ready = 0;
    const timer = setTimeout(() => resolve({ ready }), timeout);
    for (let i = 0; i < count; i++) {
      const call = properties.ReceiveUpdates(request, metadataOf(metadata));
      many.push(call);
      call.on("data", (m) => {
        if (m.com_state && m.com_state.status === "READY" && ++ready === count) {
          clearTimeout(timer);
          resolve({ ready });
        }
      });
      call.on("error", () => {});
    }
  });
}

async function run(command) {
  switch (command.op) {
    case "open":
      streams.set(command.stream,
                  new Stream(properties.ReceiveUpdates(command.request,
                                                       metadataOf(command.metadata))));
      return {};
    case "next":
      return streams.get(command.stream).next(command.timeout || 5000);
    case "cancel":
      streams.get(command.stream).call.cancel();
      return {};
    case "write":
      return unary(properties.SendUpdate.bind(properties), command.update, command.metadata);
    case "token":
      return unary(tokens.SendToken.bind(tokens), { token: command.token }, command.metadata);
    case "openMany":
      return openMany(command);
    case "cancelMany":
      for (const call of many) call.cancel();
      many = [];
      return {};
    default:
      throw new Error("unknown command " + command.op);
  }
}

async function main() {
  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    let answer;
    try {
      answer = await run(JSON.parse(line));
    } catch (err) {
      answer = { failure: String(err && err.stack || err) };
    }
    process.stdout.write(JSON.stringify(answer) + "\n");
  }
  properties.close();
  tokens.close();
}

main();

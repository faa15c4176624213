// An operator app's gRPC client on @grpc/grpc-js, driven by a test over standard input and output:
// one JSON command a line in, one JSON answer a line out, in the order of the commands.
// Usage: node client.cjs <protocols-dir> <host:port>
// NODE_MODULES names the node_modules directory that holds @grpc/grpc-js and @grpc/proto-loader
// (see ../lines.cjs).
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

const { grpc, load, metadataOf, unary, Streams, serve } = require("../lines.cjs");

const [protocols, address] = process.argv.slice(2);
const proto = load(protocols, ["property/property.proto", "token/authorization.proto"]);
const credentials = grpc.credentials.createInsecure();
const properties = new proto.property.PropertyUpdates(address, credentials);
const tokens = new proto.token.Authorization(address, credentials);

const streams = new Streams((request, md) => properties.ReceiveUpdates(request, md));
let many = [];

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
  const streamed = streams.run(command);
  if (streamed !== undefined) return streamed;
  switch (command.op) {
    case "write":
      return unary(properties, "SendUpdate", command.update, command.metadata);
    case "token":
      return unary(tokens, "SendToken", { token: command.token }, command.metadata);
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

serve(run, () => {
  properties.close();
  tokens.close();
});

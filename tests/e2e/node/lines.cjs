// What the line-driven test clients share: the gRPC packages, metadata and status shapes, a
// stream's queue of messages, and the loop that reads one JSON command a line from standard input
// and writes one JSON answer a line to standard output, in the order of the commands.
// NODE_MODULES names the node_modules directory that holds @grpc/grpc-js and @grpc/proto-loader.
"use strict";

const path = require("path");
const readline = require("readline");

const modules = process.env.NODE_MODULES || "node_modules";
const grpc = require(path.join(modules, "@grpc/grpc-js"));
const loader = require(path.join(modules, "@grpc/proto-loader"));

// The package of the .proto files below `protocols`.
function load(protocols, files, options) {
  const definition = loader.loadSync(files, {
    includeDirs: [protocols],
    keepCase: true,
    longs: Number,
    enums: String,
    defaults: true,
    oneofs: true,
    ...options,
  });
  return grpc.loadPackageDefinition(definition);
}

// `pairs` is a list of [key, value]; a key given twice is sent twice.
function metadataOf(pairs) {
  const md = new grpc.Metadata();
  for (const [key, value] of pairs || []) md.add(key, value);
  return md;
}

function statusOf(err) {
  return { code: err.code, details: err.details };
}

// A unary call's {reply} or {error}, with a 10 s deadline.
function unary(client, method, message, metadata) {
  return new Promise((resolve) => {
    client[method](message, metadataOf(metadata), { deadline: Date.now() + 10000 }, (err, reply) =>
      resolve(err ? { error: statusOf(err) } : { reply }));
  });
}

// A server stream's messages, and then its end, in arrival order; `next` waits for the first of
// them: {message} | {end: {code, details}} | {timeout: true}.
class Stream {
  constructor(call, convert) {
    this.call = call;
    this.items = [];
    this.waiter = null;
    call.on("data", (message) => this.push({ message: convert ? convert(message) : message }));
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

// The stream commands of a client, on the calls that `start(request, metadata)` opens:
//   {op: "open", stream, request, metadata} -> {}
//   {op: "next", stream, timeout}           -> {message} | {end} | {timeout: true}
//   {op: "cancel", stream}                  -> {}
// `run` answers undefined for any other command.
class Streams {
  constructor(start, convert) {
    this.start = start;
    this.convert = convert;
    this.streams = new Map();
  }

  run(command) {
    switch (command.op) {
      case "open":
        this.streams.set(command.stream,
                         new Stream(this.start(command.request, metadataOf(command.metadata)),
                                    this.convert));
        return {};
      case "next":
        return this.streams.get(command.stream).next(command.timeout || 5000);
      case "cancel":
        this.streams.get(command.stream).call.cancel();
        return {};
      default:
        return undefined;
    }
  }
}

// Answers each command line with `await run(command)`; a thrown error answers {failure}. Calls
// `close` once standard input ends.
async function serve(run, close) {
  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    let answer;
    try {
      answer = await run(JSON.parse(line));
    } catch (err) {
      answer = { failure: String((err && err.stack) || err) };
    }
    process.stdout.write(JSON.stringify(answer) + "\n");
  }
  close();
}

module.exports = { grpc, load, metadataOf, statusOf, unary, Streams, serve };

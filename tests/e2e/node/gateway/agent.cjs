// An agent of gateway.Gateway on @grpc/grpc-js, driven over its standard streams by a test.
//
//   node agent.cjs <protos dir> <host:port> <metadata as a JSON object>
//
// It opens its command stream at once and answers every command with SUCCESS. Each line it
// writes is one JSON object:
//   {"command": <AgentCommand>}                   a command received on the stream
//   {"end": {"code": <n>, "details": <text>}}     the stream's end
//   {"reply": <answer>} or {"error": {...}}       the answer to a call line
// Each line it reads is one call: {"call": <method>, "request": <message>}; a delta may carry
// "value_of": <ValueUpdated> instead of its serialized "value". "SendSyncCommandRequest"
// replies with the list of commands of its stream. The line "close" ends the agent.
'use strict';

const path = require('path');
const readline = require('readline');
const grpc = require('@grpc/grpc-js');
const loader = require('@grpc/proto-loader');

const [protos, address, metadataText] = process.argv.slice(2);
const definition = loader.loadSync(path.join(protos, 'gateway', 'gateway.proto'), {
  includeDirs: [protos],
  keepCase: true,
  longs: String,
  enums: String,
  oneofs: true,
});
const Gateway = grpc.loadPackageDefinition(definition).gateway.Gateway;
const client = new Gateway(address, grpc.credentials.createInsecure());
const valueUpdated = definition['api.ValueUpdated'];

const metadata = new grpc.Metadata();
for (const [key, value] of Object.entries(JSON.parse(metadataText))) metadata.set(key, value);

function emit(line) {
  process.stdout.write(JSON.stringify(line) + '\n');
}

function failure(err) {
  return {error: {code: err.code, details: err.details}};
}

const stream = client.ReceiveCommand(metadata);
stream.on('data', (command) => {
  emit({command});
  stream.write({status: 'SUCCESS'});
});
stream.on('error', (err) => emit({end: {code: err.code, details: err.details}}));
stream.on('status', (status) => {
  if (status.code === grpc.status.OK) emit({end: {code: 0, details: status.details}});
});

// Serializes the values a test gives as messages.
function encode(request) {
  for (const delta of request.deltas || []) {
    if (delta.value_of !== undefined) {
      delta.value = valueUpdated.serialize(delta.value_of);
      delete delta.value_of;
    }
  }
  return request;
}

function call(line) {
  const {call: method, request} = JSON.parse(line);
  if (method === 'SendSyncCommandRequest') {
    const answer = [];
    const reader = client.SendSyncCommandRequest(request, metadata);
    reader.on('data', (command) => answer.push(command));
    reader.on('error', (err) => emit(failure(err)));
    reader.on('end', () => emit({reply: answer}));
    return;
  }
  client[method](encode(request), metadata, (err, reply) => emit(err ? failure(err) : {reply}));
}

const input = readline.createInterface({input: process.stdin});
input.on('line', (line) => {
  if (line === 'close') {
    stream.cancel();
    client.close();
    input.close();
    return;
  }
  try {
    call(line);
  } catch (err) {
    emit({error: {code: -1, details: String(err)}});
  }
});

'use strict';
// Client side of the scripting service: the service loaded from scripting/scripting.proto, and
// conversions between JavaScript values and google.protobuf.Struct / Value.
const path = require('path');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');

const PROTO = path.join(__dirname, 'scripting', 'scripting.proto');

// The messages of the service nest as deep as the server lets values nest (at most 1000 levels
// of arrays and objects, each up to three messages deep: Value, Struct and its map entry). The
// protocol library's own bound, 100 messages, would refuse values of half the server's default
// limit; the server bounds what it sends, so the client reads and writes what it may send.
const protobuf = require(require.resolve('protobufjs', {
  paths: [path.dirname(require.resolve('@grpc/proto-loader'))],
}));
protobuf.util.recursionLimit = 3 * 1000 + 16;
protobuf.Reader.recursionLimit = protobuf.util.recursionLimit;

let loaded;
// The scripting package of grpc-js (loaded once): `Scripting` is the client constructor.
function scripting() {
  if (!loaded) {
    const definition = protoLoader.loadSync(PROTO, {
      keepCase: true,
      longs: String,
      enums: String,
      defaults: false,
      oneofs: true,
      includeDirs: [__dirname],
    });
    loaded = grpc.loadPackageDefinition(definition).scripting;
  }
  return loaded;
}

// A JavaScript value as a google.protobuf.Value; undefined and functions become null.
function toValue(v) {
  if (v === null || v === undefined) return { nullValue: 'NULL_VALUE' };
  switch (typeof v) {
    case 'number':
      return { numberValue: v };
    case 'bigint':
      return { numberValue: Number(v) };
    case 'string':
      return { stringValue: v };
    case 'boolean':
      return { boolValue: v };
    case 'object':
      if (Array.isArray(v)) return { listValue: { values: v.map(toValue) } };
      if (v instanceof Date) return { stringValue: v.toISOString() };
      return { structValue: toStruct(v) };
    default:
      return { nullValue: 'NULL_VALUE' };
  }
}

// A plain object as a google.protobuf.Struct.
function toStruct(obj) {
  const fields = {};
  for (const [key, value] of Object.entries(obj || {})) fields[key] = toValue(value);
  return { fields };
}

// A google.protobuf.Value as a JavaScript value; a Value without kind is null.
function fromValue(v) {
  if (!v) return null;
  switch (v.kind) {
    case 'numberValue':
      return v.numberValue;
    case 'stringValue':
      return v.stringValue;
    case 'boolValue':
      return v.boolValue;
    case 'structValue':
      return fromStruct(v.structValue);
    case 'listValue':
      return ((v.listValue && v.listValue.values) || []).map(fromValue);
    default:
      return null;
  }
}

// A google.protobuf.Struct as a plain object.
function fromStruct(s) {
  const out = {};
  for (const [key, value] of Object.entries((s && s.fields) || {})) out[key] = fromValue(value);
  return out;
}

module.exports = { grpc, scripting, toValue, toStruct, fromValue, fromStruct };

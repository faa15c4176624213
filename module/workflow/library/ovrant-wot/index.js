'use strict';
// The WoT object of a script: produce, discover and consume things, then read, write and observe
// their properties and invoke their actions through the server's scripting service.
//
// The script's place in the server comes from its command line: "endpoint=", "id=" and "secret="
// followed by the value. Every call carries "id" and "secret" as metadata. The one channel to the
// endpoint is opened by the first call and closed as soon as no call or observation is pending,
// so that a script whose work is done ends.
const { Observable, firstValueFrom } = require('rxjs');
const hub = require('ovrant-hub-api');

const settings = { endpoint: '127.0.0.1:45000', id: '0', secret: '' };
for (const arg of process.argv.slice(2)) {
  for (const key of Object.keys(settings)) {
    const prefix = key + '=';
    if (arg.startsWith(prefix) && arg.length > prefix.length) settings[key] = arg.slice(prefix.length);
  }
}

let client = null;
let pending = 0;

function metadata() {
  const md = new hub.grpc.Metadata();
  md.set('id', settings.id);
  md.set('secret', settings.secret);
  return md;
}

// Takes the channel for one call or stream; `release` gives it back.
function acquire() {
  if (!client) {
    const { Scripting } = hub.scripting();
    client = new Scripting(settings.endpoint, hub.grpc.credentials.createInsecure());
  }
  pending++;
  return client;
}

function release() {
  pending--;
  // Closed only once the script has nothing more to do in this turn of the event loop: a call
  // that follows another directly reuses the channel.
  setImmediate(() => {
    if (pending === 0 && client) {
      client.close();
      client = null;
    }
  });
}

// The error of a failed call: the server's text, with the gRPC status code as `code`.
function failure(err) {
  const e = new Error(err.details || err.message);
  e.code = err.code;
  return e;
}

function unary(method, request) {
  return new Promise((resolve, reject) => {
    const c = acquire();
    c[method](request, metadata(), (err, answer) => {
      release();
      if (err) reject(failure(err));
      else resolve(answer);
    });
  });
}

// A server stream as an Observable; unsubscribing cancels the call.
function stream(method, request, convert) {
  return new Observable((subscriber) => {
    const c = acquire();
    let ended = false;
    const end = () => {
      if (!ended) {
        ended = true;
        release();
      }
    };
    const call = c[method](request, metadata());
    call.on('data', (m) => subscriber.next(convert(m)));
    call.on('error', (err) => {
      end();
      if (err.code !== hub.grpc.status.CANCELLED || !subscriber.closed) subscriber.error(failure(err));
    });
    call.on('end', () => {
      end();
      subscriber.complete();
    });
    return () => {
      if (!ended) call.cancel();
      end();
    };
  });
}

// The member "type" becomes "@type"; members whose values are false, 0, "", null or undefined
// are left out.
function clean(description) {
  const out = {};
  for (const [key, value] of Object.entries(description || {})) {
    if (!value) continue;
    out[key === 'type' ? '@type' : key] = value;
  }
  return out;
}

class ConsumedThing {
  constructor(description) {
    this.description = description;
    this.id = String(description.id);
  }

  getThingDescription() {
    return this.description;
  }

  async readProperty(name) {
    const values = await this.readMultipleProperties([name]);
    return values[name];
  }

  async readMultipleProperties(names) {
    const answer = await unary('Read', { thingId: this.id, properties: names });
    return hub.fromStruct(answer);
  }

  async readAllProperties() {
    return this.readMultipleProperties(Object.keys(this.description.properties || {}));
  }

  async writeProperty(name, value) {
    await this.writeMultipleProperties({ [name]: value });
  }

  async writeMultipleProperties(values) {
    await unary('Write', { thingId: this.id, properties: hub.toStruct(values) });
  }

  observeProperty(name) {
    return stream('SubscribeProperty', { thingId: this.id, name }, hub.fromValue);
  }

  async invokeAction(name, parameter) {
    const answer = await unary('InvokeAction', {
      id: { thingId: this.id, name },
      parameter: hub.toValue(parameter === undefined ? null : parameter),
    });
    return hub.fromValue(answer);
  }
}

// Builds a thing description step by step.
class ThingDescriptionBuilder {
  constructor(name) {
    this.td = { name, properties: {} };
  }
  title(text) {
    this.td.title = text;
    return this;
  }
  description(text) {
    this.td.description = text;
    return this;
  }
  type(...types) {
    this.td.type = types.flat();
    return this;
  }
  attribute(key, value) {
    this.td[key] = value;
    return this;
  }
  property(name, description) {
    this.td.properties[name] = description;
    return this;
  }
  build() {
    return JSON.parse(JSON.stringify(this.td));
  }
}

const WoT = {
  settings,

  // The stored things of the script's tenant that match `filter.fragment` ("id", "name",
  // "title", "description", "@type"), as an Observable of thing descriptions.
  discover(filter) {
    if (!filter || typeof filter.fragment !== 'object' || filter.fragment === null) {
      throw new TypeError('discover needs a filter with a fragment object');
    }
    return stream('Discover', hub.toStruct(clean(filter.fragment)), hub.fromStruct);
  },

  // The thing that the description names: the first stored thing that matches it.
  async consume(description) {
    const td = await firstValueFrom(WoT.discover({ fragment: description }));
    return new ConsumedThing(td);
  },

  // Creates a thing with its properties; answers the created thing's description.
  async produce(description) {
    const answer = await unary('Produce', hub.toStruct(clean(description)));
    return hub.fromStruct(answer);
  },

  ThingDescriptionBuilder,
  ConsumedThing,
};

module.exports = WoT;

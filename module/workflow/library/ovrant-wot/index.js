'use strict';
// Reads the script's place in the server from its command line: "endpoint=", "id=" and
// "secret=", each followed by its value. The WoT calls themselves are not part of this build yet.
const settings = { endpoint: '127.0.0.1:45000', id: '0', secret: '' };
for (const arg of process.argv.slice(2)) {
  for (const key of Object.keys(settings)) {
    const prefix = key + '=';
    if (arg.startsWith(prefix) && arg.length > prefix.length) settings[key] = arg.slice(prefix.length);
  }
}

function unavailable() {
  return Promise.reject(new Error('the scripting service is not available in this version'));
}

module.exports = {
  settings,
  discover: unavailable,
  consume: unavailable,
  produce: unavailable,
};

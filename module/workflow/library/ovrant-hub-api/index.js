'use strict';
// The scripting service's client stubs are not part of this build yet.
module.exports = {};

// The script the shell injects at document start into the page (and only
// into the app's own origin): it defines window.__QUORVEL_BRIDGE__ with
// invoke(cmd, args) -> Promise, listen(channel, handler) -> unsubscribe, and
// __emit(channel, payload), which the shell calls to deliver events.
#pragma once

namespace qv::shell {

// The name of the script-message handler the bridge posts to.
inline constexpr const char* kBridgeHandlerName = "quorvel";

inline constexpr const char* kBridgeScript = R"JS((function () {
  'use strict';
  if (window.__QUORVEL_BRIDGE__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var port = handlers && handlers.quorvel;
  if (!port) return;
  var post = port.postMessage.bind(port);
  var listeners = new Map();
  var bridge = {
    invoke: function (cmd, args) {
      var text;
      try {
        text = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (error) {
        return Promise.reject(String(error && error.message ? error.message : error));
      }
      return post(text).then(function (reply) {
        if (reply && reply.ok === true) return reply.value;
        throw reply && typeof reply.error === 'string' ? reply.error : 'invalid answer from the shell';
      });
    },
    listen: function (channel, handler) {
      var key = String(channel);
      var set = listeners.get(key);
      if (!set) {
        set = new Set();
        listeners.set(key, set);
      }
      var entry = function (payload) { handler(payload); };
      set.add(entry);
      return function () { set.delete(entry); };
    },
    __emit: function (channel, payload) {
      var set = listeners.get(String(channel));
      if (!set) return;
      Array.from(set).forEach(function (entry) {
        try { entry(payload); } catch (error) { console.error(error); }
      });
    },
  };
  Object.freeze(bridge);
  Object.defineProperty(window, '__QUORVEL_BRIDGE__', { value: bridge, enumerable: false, configurable: false, writable: false });
})();)JS";

}  // namespace qv::shell

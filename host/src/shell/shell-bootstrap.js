// Injected at document creation, before the page's scripts: builds
// window.__ORVANE_SHELL__, the page's only way to the host.
(function () {
  "use strict";
  if (window.location.origin !== __ORVANE_ORIGIN__ || window.__ORVANE_SHELL__) return;

  const stored = __ORVANE_TOKENS__;
  const listeners = new Map();
  // Asynchronous calls waiting for the host's "answered" signal, by ticket.
  const waiting = new Map();
  let nextTicket = 1;

  const ready = new Promise(function (resolve) {
    function connect() {
      if (typeof qt === "undefined" || !qt.webChannelTransport) {
        setTimeout(connect, 5);
        return;
      }
      new QWebChannel(qt.webChannelTransport, function (channel) {
        const shell = channel.objects.shell;
        shell.hostEvent.connect(function (name, payloadJson) {
          const set = listeners.get(name);
          if (!set) return;
          let payload = null;
          try {
            payload = JSON.parse(payloadJson);
          } catch (e) {
            return;
          }
          for (const handler of Array.from(set)) {
            try {
              handler(payload);
            } catch (e) {
              console.error(e);
            }
          }
        });
        shell.answered.connect(function (ticket, answer) {
          const entry = waiting.get(ticket);
          if (!entry) return;
          waiting.delete(ticket);
          settle(answer, entry.resolve, entry.reject);
        });
        resolve(shell);
      });
    }
    connect();
  });

  function settle(answer, resolve, reject) {
    let reply;
    try {
      reply = JSON.parse(answer);
    } catch (e) {
      reject(String(answer));
      return;
    }
    if (reply.ok) resolve(reply.value);
    else reject(reply.error);
  }

  // Calls a slot that answers {"ok":…}; resolves with the value or rejects
  // with the error text.
  function call(method) {
    const args = Array.prototype.slice.call(arguments, 1);
    return ready.then(function (shell) {
      return new Promise(function (resolve, reject) {
        shell[method].apply(shell, args.concat([function (answer) {
          settle(answer, resolve, reject);
        }]));
      });
    });
  }

  // Calls a slot that answers later, through "answered" with its ticket.
  function callLater(method) {
    const args = Array.prototype.slice.call(arguments, 1);
    return ready.then(function (shell) {
      return new Promise(function (resolve, reject) {
        const ticket = nextTicket++;
        waiting.set(ticket, { resolve: resolve, reject: reject });
        shell[method].apply(shell, args.concat([ticket]));
      });
    });
  }

  const tokenStorage = Object.freeze({
    getItem: function (key) {
      key = String(key);
      return Object.prototype.hasOwnProperty.call(stored, key) ? stored[key] : null;
    },
    setItem: function (key, value) {
      key = String(key);
      value = String(value);
      stored[key] = value;
      ready.then(function (shell) { shell.tokenSet(key, value); });
    },
    removeItem: function (key) {
      key = String(key);
      delete stored[key];
      ready.then(function (shell) { shell.tokenRemove(key); });
    },
  });

  const internals = Object.freeze({
    invoke: function (command, args) {
      let text;
      try {
        text = JSON.stringify(args === undefined ? {} : args);
      } catch (e) {
        return Promise.reject(String(e));
      }
      return call("command", String(command), text === undefined ? "{}" : text);
    },
    listen: function (event, handler) {
      event = String(event);
      return ready.then(function () {
        let set = listeners.get(event);
        if (!set) listeners.set(event, (set = new Set()));
        const entry = function (payload) { handler(payload); };
        set.add(entry);
        return function () { set.delete(entry); };
      });
    },
    openUrl: function (url) { return call("openUrl", String(url)).then(function () {}); },
    appVersion: function () { return call("appVersion"); },
    checkUpdate: function () { return callLater("checkUpdate"); },
    downloadAndInstall: function (id) {
      return callLater("downloadAndInstall", String(id)).then(function () {});
    },
    relaunch: function () { return call("relaunch").then(function () {}); },
    startDragging: function () { ready.then(function (shell) { shell.startDragging(); }); },
    tokenStorage: tokenStorage,
  });

  Object.defineProperty(window, "__ORVANE_SHELL__", {
    value: internals,
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();

// The page's bridge to the back end, injected by the shell before any page
// script runs. Everything the front end calls goes through one command
// channel (a WebKit script-message handler with reply); back-end events
// arrive through window.__OSTREL__._dispatch.
(function () {
  'use strict';
  if (window.__OSTREL__) return;
  var init = window.__OSTREL_INIT__ || {};
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ostrel;

  function errorText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  function toBase64(bytes) {
    var s = '';
    for (var i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }

  function fromBase64(text) {
    var s = atob(text);
    var out = new Uint8Array(s.length);
    for (var i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  }

  // Bytes inside the arguments (a typed array or an ArrayBuffer, such as an
  // image) travel as base64 text instead of an object of numbered keys.
  function bytesAsBase64(key, value) {
    if (value instanceof ArrayBuffer) return toBase64(new Uint8Array(value));
    if (ArrayBuffer.isView(value) && !(value instanceof DataView)) {
      return toBase64(new Uint8Array(value.buffer, value.byteOffset, value.byteLength));
    }
    return value;
  }

  // Calls made in the same turn of the page's event loop travel together:
  // one message carries them (at most BATCH_MAX a message) and one reply
  // holds the answers of every call the back end answered at once; a call
  // answered later (a task, a dialog) comes back on its own through _late,
  // so that it never holds the others back. The back end answers every
  // message at once, so even a lone call travels as a batch. A reply, and a
  // late answer, is the JSON text of the answers, "!" and an error text, or,
  // for a very large one (tens of megabytes), "@" and the token under which
  // the page fetches it from the application scheme. A batch's id starts
  // with this page's own key: an answer meant for the page that was here
  // before a reload is not taken for one of this page's calls.
  var BATCH_MAX = 1000;
  var queued = [];
  var batches = {};
  var pageKey = Math.random().toString(36).slice(2) + Date.now().toString(36);
  var nextBatch = 1;

  function readReply(reply) {
    try {
      var first = typeof reply === 'string' ? reply.charAt(0) : '';
      if (first === '!') return Promise.resolve({ err: reply.slice(1) });
      if (first === '@') {
        return fetch('/__answer/' + reply.slice(1)).then(function (res) {
          if (!res.ok) throw new Error('réponse perdue');
          return res.text();
        }).then(function (text) { return { ok: JSON.parse(text) }; });
      }
      return Promise.resolve({ ok: JSON.parse(reply) });
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function settle(entry, answer) {
    if (answer && Object.prototype.hasOwnProperty.call(answer, 'err')) entry.reject(answer.err);
    else entry.resolve(answer ? answer.ok : null);
  }

  // A reply is handed to the page in a task of its own. WebKit resolves a
  // message's reply without running the page's promise jobs; they run at the
  // next point where a script callback returns to the engine, which may be
  // between two listeners of an event being dispatched: what the page does
  // with an answer (a screen's render) then ran inside that event, taken for
  // part of it, and a field whose new value its change handler had not read
  // yet got its old value back (a slider moved by a script, as the window
  // tests and benches move it, was lost so: nothing sent, nothing drawn).
  // Answers keep their order.
  var replies = [];
  var replyTask = null;
  function runReplies() {
    var list = replies;
    replies = [];
    for (var i = 0; i < list.length; i++) list[i]();
  }
  function inOwnTask(fn) {
    replies.push(fn);
    if (replies.length > 1) return;
    if (!replyTask) {
      // setImmediate where there is one (the unit tests' Node), else a message to a channel of our own.
      if (typeof setImmediate === 'function') {
        replyTask = function () { setImmediate(runReplies); };
      } else if (typeof MessageChannel === 'function') {
        var port = new MessageChannel();
        port.port1.onmessage = runReplies;
        replyTask = function () { port.port2.postMessage(0); };
      } else {
        replyTask = function () { setTimeout(runReplies, 0); };
      }
    }
    replyTask();
  }

  function postBatch(entries) {
    var id = pageKey + '.' + nextBatch++;
    batches[id] = entries;
    var texts = entries.map(function (e) { return e.message; });
    var failAll = function (text) {
      entries.forEach(function (e, i) {
        if (e) e.reject(text);
        entries[i] = null;
      });
      delete batches[id];
    };
    var receive = function (answer) {
      var list = answer.ok;
      if (!Array.isArray(list)) {
        failAll(Object.prototype.hasOwnProperty.call(answer, 'err') ? answer.err : 'réponse illisible du back end');
        return;
      }
      var waiting = false;
      entries.forEach(function (e, i) {
        if (!e) return;
        if (list[i] === null || list[i] === undefined) {
          waiting = true;
          return;
        }
        entries[i] = null;
        settle(e, list[i]);
      });
      if (!waiting) delete batches[id];
    };
    channel.postMessage('{"id":' + JSON.stringify(id) + ',"batch":[' + texts.join(',') + ']}').then(function (reply) {
      return readReply(reply).then(function (answer) {
        inOwnTask(function () { receive(answer); });
      }, function () {
        inOwnTask(function () { failAll('réponse illisible du back end'); });
      });
    }, function (e) {
      inOwnTask(function () { failAll(errorText(e)); });
    });
  }

  function take(id, index) {
    var entries = batches[id];
    if (!entries || !entries[index]) return null;
    var entry = entries[index];
    entries[index] = null;
    if (entries.every(function (e) { return !e; })) delete batches[id];
    return entry;
  }

  // A call's answer given after its batch's reply: {ok: …}, {err: "…"}, or
  // "@" and the token of a large result.
  function late(id, index, answer) {
    var entry = take(id, index);
    if (!entry) return;
    if (lateAnswers) lateAnswers.push({ id: id, index: index, at: performance.now() });
    if (typeof answer !== 'string') {
      settle(entry, answer);
      return;
    }
    readReply(answer).then(function (a) {
      settle(entry, a);
    }, function () {
      entry.reject('réponse illisible du back end');
    });
  }

  function flush() {
    var entries = queued;
    queued = [];
    for (var i = 0; i < entries.length; i += BATCH_MAX) postBatch(entries.slice(i, i + BATCH_MAX));
  }

  // Calls a back-end command (or a facility, "plugin:NAME|operation").
  // Resolves with its JSON result; rejects with the error text.
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      if (!channel) {
        reject('canal de commandes indisponible');
        return;
      }
      var message;
      try {
        if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
          var bytes = args instanceof ArrayBuffer ? new Uint8Array(args) : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
          message = JSON.stringify({ cmd: String(cmd), bytes: toBase64(bytes) });
        } else {
          message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args }, bytesAsBase64);
        }
      } catch (e) {
        reject(errorText(e));
        return;
      }
      if (queued.length === 0) Promise.resolve().then(flush);
      queued.push({ message: message, resolve: resolve, reject: reject });
    });
  }

  // ---- events ---------------------------------------------------------------
  var listeners = {};
  var nextListenerId = 1;
  var recorded = init.automation ? [] : null;
  // In automation mode the moments the late answers came (the benches time commands by them).
  var lateAnswers = init.automation ? [] : null;

  // The back end sends the log lines only to a page that listens to them:
  // it is told when the first listener comes and the last one goes.
  var TOLD_EVENTS = { 'log://log': true };

  function listen(event, handler) {
    var id = nextListenerId++;
    var set = (listeners[event] = listeners[event] || {});
    var first = Object.keys(set).length === 0;
    set[id] = handler;
    var told = first && TOLD_EVENTS[event] ? plugin('event', 'listen', { event: event }) : null;
    var unlisten = function () {
      var s = listeners[event];
      if (!s || !s[id]) return;
      delete s[id];
      if (TOLD_EVENTS[event] && Object.keys(s).length === 0) plugin('event', 'unlisten', { event: event }).catch(function () {});
    };
    // Resolved once the back end knows: no line written after that is missed.
    return told ? told.then(function () { return unlisten; }, function () { return unlisten; }) : Promise.resolve(unlisten);
  }

  function once(event, handler) {
    var off = null;
    return listen(event, function (e) {
      if (off) off();
      handler(e);
    }).then(function (u) {
      off = u;
      return u;
    });
  }

  function dispatch(event, payload) {
    if (recorded) recorded.push({ event: event, payload: payload, at: Date.now() });
    var set = listeners[event];
    if (!set) return;
    Object.keys(set).forEach(function (id) {
      try {
        set[id]({ event: event, id: Number(id), payload: payload });
      } catch (e) {
        console.error('[Bridge] listener of ' + event + ' failed:', e);
      }
    });
  }

  // ---- facilities -----------------------------------------------------------
  function plugin(name, op, args) {
    return invoke('plugin:' + name + '|' + op, args || {});
  }

  var dirs = init.dirs || {};
  function dir(name) {
    return dirs[name] ? Promise.resolve(dirs[name]) : Promise.reject('dossier inconnu: ' + name);
  }

  var path = {
    sep: '/',
    delimiter: ':',
    appConfigDir: function () { return dir('appConfig'); },
    appDataDir: function () { return dir('appData'); },
    appLocalDataDir: function () { return dir('appLocalData'); },
    appCacheDir: function () { return dir('appCache'); },
    appLogDir: function () { return dir('appLog'); },
    homeDir: function () { return dir('home'); },
    pictureDir: function () { return dir('picture'); },
    videoDir: function () { return dir('video'); },
    audioDir: function () { return dir('audio'); },
    documentDir: function () { return dir('document'); },
    downloadDir: function () { return dir('download'); },
    desktopDir: function () { return dir('desktop'); },
    resourceDir: function () { return dir('resource'); },
    tempDir: function () { return dir('temp'); },
    configDir: function () { return dir('config'); },
    dataDir: function () { return dir('data'); },
    cacheDir: function () { return dir('cache'); },
    resolveResource: function (p) { return plugin('path', 'resolve_directory', { directory: 'resource', path: p }); },
    join: function () { return plugin('path', 'join', { paths: Array.prototype.slice.call(arguments) }); },
    normalize: function (p) { return plugin('path', 'normalize', { path: p }); },
    resolve: function () { return plugin('path', 'resolve', { paths: Array.prototype.slice.call(arguments) }); },
    dirname: function (p) { return plugin('path', 'dirname', { path: p }); },
    basename: function (p, ext) { return plugin('path', 'basename', { path: p, ext: ext }); },
    extname: function (p) { return plugin('path', 'extname', { path: p }); },
    isAbsolute: function (p) { return plugin('path', 'is_absolute', { path: p }); }
  };

  var dialog = {
    open: function (options) { return plugin('dialog', 'open', { options: options || {} }); },
    save: function (options) { return plugin('dialog', 'save', { options: options || {} }); },
    message: function (message, options) {
      options = typeof options === 'string' ? { title: options } : options || {};
      return plugin('dialog', 'message', {
        message: String(message), title: options.title, kind: options.kind,
        buttons: [options.okLabel || 'Ok']
      }).then(function () { return undefined; });
    },
    ask: function (message, options) {
      options = typeof options === 'string' ? { title: options } : options || {};
      var ok = options.okLabel || 'Yes';
      return plugin('dialog', 'message', {
        message: String(message), title: options.title, kind: options.kind,
        buttons: [ok, options.cancelLabel || 'No']
      }).then(function (pressed) { return pressed === ok; });
    },
    confirm: function (message, options) {
      options = typeof options === 'string' ? { title: options } : options || {};
      var ok = options.okLabel || 'Ok';
      return plugin('dialog', 'message', {
        message: String(message), title: options.title, kind: options.kind,
        buttons: [ok, options.cancelLabel || 'Cancel']
      }).then(function (pressed) { return pressed === ok; });
    }
  };

  function Store(rid, path) {
    this.rid = rid;
    this.path = path;
  }
  Store.prototype.get = function (key) {
    return plugin('store', 'get', { rid: this.rid, key: key }).then(function (r) { return r[1] ? r[0] : undefined; });
  };
  Store.prototype.set = function (key, value) { return plugin('store', 'set', { rid: this.rid, key: key, value: value === undefined ? null : value }); };
  Store.prototype.has = function (key) { return plugin('store', 'has', { rid: this.rid, key: key }); };
  Store.prototype.delete = function (key) { return plugin('store', 'delete', { rid: this.rid, key: key }); };
  Store.prototype.clear = function () { return plugin('store', 'clear', { rid: this.rid }); };
  Store.prototype.reset = function () { return plugin('store', 'reset', { rid: this.rid }); };
  Store.prototype.keys = function () { return plugin('store', 'keys', { rid: this.rid }); };
  Store.prototype.values = function () { return plugin('store', 'values', { rid: this.rid }); };
  Store.prototype.entries = function () { return plugin('store', 'entries', { rid: this.rid }); };
  Store.prototype.length = function () { return plugin('store', 'length', { rid: this.rid }); };
  Store.prototype.reload = function () { return plugin('store', 'reload', { rid: this.rid }); };
  Store.prototype.save = function () { return plugin('store', 'save', { rid: this.rid }); };
  Store.prototype.close = function () { return Promise.resolve(); };
  Store.prototype.onKeyChange = function (key, cb) {
    var rid = this.rid;
    return listen('store://change', function (e) {
      if (e.payload.resourceId === rid && e.payload.key === key) cb(e.payload.exists ? e.payload.value : undefined);
    });
  };
  Store.prototype.onChange = function (cb) {
    var rid = this.rid;
    return listen('store://change', function (e) {
      if (e.payload.resourceId === rid) cb(e.payload.key, e.payload.exists ? e.payload.value : undefined);
    });
  };
  var store = {
    load: function (p, options) {
      return plugin('store', 'load', { path: p, options: options || {} }).then(function (rid) { return new Store(rid, p); });
    },
    getStore: function (p) {
      return plugin('store', 'get_store', { path: p }).then(function (rid) { return rid === null ? null : new Store(rid, p); });
    },
    Store: Store
  };

  var fs = {
    BaseDirectory: {
      AppConfig: 'appConfig', AppData: 'appData', AppLocalData: 'appLocalData', AppCache: 'appCache', AppLog: 'appLog',
      Home: 'home', Picture: 'picture', Video: 'video', Audio: 'audio', Document: 'document', Download: 'download',
      Desktop: 'desktop', Resource: 'resource', Temp: 'temp'
    },
    exists: function (p, o) { return plugin('fs', 'exists', { path: p, options: o || {} }); },
    stat: function (p, o) { return plugin('fs', 'stat', { path: p, options: o || {} }); },
    lstat: function (p, o) { return plugin('fs', 'lstat', { path: p, options: o || {} }); },
    readDir: function (p, o) { return plugin('fs', 'read_dir', { path: p, options: o || {} }); },
    readFile: function (p, o) {
      return plugin('fs', 'read_file', { path: p, options: o || {} }).then(fromBase64);
    },
    readTextFile: function (p, o) { return plugin('fs', 'read_text_file', { path: p, options: o || {} }); },
    readTextFileLines: function (p, o) {
      return plugin('fs', 'read_text_file', { path: p, options: o || {} }).then(function (text) {
        var lines = text.split(/\r?\n/);
        if (lines.length && lines[lines.length - 1] === '') lines.pop();
        var i = 0;
        var it = { next: function () { return Promise.resolve(i < lines.length ? { value: lines[i++], done: false } : { value: undefined, done: true }); } };
        it[Symbol.asyncIterator] = function () { return it; };
        return it;
      });
    },
    mkdir: function (p, o) { return plugin('fs', 'mkdir', { path: p, options: o || {} }); }
  };

  var os = {
    platform: function () { return (init.os || {}).platform; },
    arch: function () { return (init.os || {}).arch; },
    version: function () { return (init.os || {}).version; },
    family: function () { return (init.os || {}).family; },
    type: function () { return (init.os || {}).type; },
    exeExtension: function () { return (init.os || {}).exeExtension; },
    eol: function () { return '\n'; },
    hostname: function () { return plugin('os', 'hostname'); },
    locale: function () { return plugin('os', 'locale'); }
  };

  var opener = {
    openUrl: function (url) { return plugin('opener', 'open_url', { url: String(url) }); },
    openPath: function (p) { return plugin('opener', 'open_path', { path: String(p) }); }
  };

  var processFacility = {
    exit: function (code) { return plugin('process', 'exit', { code: code || 0 }); },
    relaunch: function () { return plugin('process', 'restart'); }
  };

  var NULL_BODY = { 101: 1, 103: 1, 204: 1, 205: 1, 304: 1 };

  function blobBytes(blob) {
    if (typeof blob.arrayBuffer === 'function') return blob.arrayBuffer().then(function (b) { return new Uint8Array(b); });
    return new Promise(function (resolve, reject) {
      var reader = new FileReader();
      reader.onload = function () { resolve(new Uint8Array(reader.result)); };
      reader.onerror = function () { reject(reader.error); };
      reader.readAsArrayBuffer(blob);
    });
  }

  // This web view cannot read a form whose entries hold a Blob or a File
  // through a Request ("Unable to read form data blob"): the multipart body
  // is written here, entry by entry.
  function multipartBody(form) {
    var boundary = '----OstrelFormBoundary' + Math.random().toString(36).slice(2) + Date.now().toString(36);
    var enc = new TextEncoder();
    var quote = function (v) { return String(v).replace(/\r/g, '%0D').replace(/\n/g, '%0A').replace(/"/g, '%22'); };
    var parts = [];
    form.forEach(function (value, name) { parts.push([name, value]); });
    return Promise.all(parts.map(function (p) {
      var value = p[1];
      var head = '--' + boundary + '\r\nContent-Disposition: form-data; name="' + quote(p[0]) + '"';
      if (typeof value === 'string') return Promise.resolve([enc.encode(head + '\r\n\r\n'), enc.encode(value)]);
      head += '; filename="' + quote(value.name || 'blob') + '"\r\nContent-Type: ' + (value.type || 'application/octet-stream');
      return blobBytes(value).then(function (bytes) { return [enc.encode(head + '\r\n\r\n'), bytes]; });
    })).then(function (chunks) {
      var pieces = [];
      chunks.forEach(function (c) { pieces.push(c[0], c[1], enc.encode('\r\n')); });
      pieces.push(enc.encode('--' + boundary + '--\r\n'));
      var size = pieces.reduce(function (n, b) { return n + b.length; }, 0);
      var out = new Uint8Array(size);
      var at = 0;
      pieces.forEach(function (b) { out.set(b, at); at += b.length; });
      return { bytes: out, type: 'multipart/form-data; boundary=' + boundary };
    });
  }

  function shellFetch(input, options) {
    options = options || {};
    if (typeof FormData !== 'undefined' && options.body instanceof FormData) {
      var form = options.body;
      return multipartBody(form).then(function (body) {
        var headers = new Headers(options.headers || {});
        headers.set('Content-Type', body.type);
        var copy = {};
        Object.keys(options).forEach(function (k) { copy[k] = options[k]; });
        copy.body = body.bytes;
        copy.headers = headers;
        return shellFetch(input, copy);
      });
    }
    var req = new Request(input, options);
    var connectTimeout = options.connectTimeout;
    var proxy = options.proxy;
    var maxRedirections = options.maxRedirections;
    var signal = options.signal || req.signal;
    var bodyPromise = req.method === 'GET' || req.method === 'HEAD' ? Promise.resolve(null) :
      req.arrayBuffer().then(function (b) { return b.byteLength ? toBase64(new Uint8Array(b)) : null; });
    return bodyPromise.then(function (data) {
      if (signal && signal.aborted) throw new DOMException('Requête annulée', 'AbortError');
      var headers = [];
      req.headers.forEach(function (v, k) { headers.push([k, v]); });
      return plugin('http', 'fetch', {
        clientConfig: { method: req.method, url: req.url, headers: headers, data: data,
                        connectTimeout: connectTimeout, proxy: proxy, maxRedirections: maxRedirections }
      });
    }).then(function (rid) {
      if (signal) signal.addEventListener('abort', function () { plugin('http', 'fetch_cancel', { rid: rid }); });
      return plugin('http', 'fetch_send', { rid: rid }).then(function (head) {
        var stream = NULL_BODY[head.status] || req.method === 'HEAD' ? null : new ReadableStream({
          pull: function (ctrl) {
            return plugin('http', 'fetch_read_body', { rid: rid }).then(function (chunk) {
              if (chunk.done) ctrl.close();
              else ctrl.enqueue(fromBase64(chunk.data));
            });
          },
          cancel: function () { return plugin('http', 'fetch_cancel_body', { rid: rid }); }
        });
        var res = new Response(stream, { status: head.status, statusText: head.statusText, headers: head.headers });
        Object.defineProperty(res, 'url', { value: head.url });
        return res;
      });
    });
  }

  function Update(meta) {
    this.available = true;
    this.rid = meta.rid;
    this.currentVersion = meta.currentVersion;
    this.version = meta.version;
    this.date = meta.date;
    this.body = meta.body;
    this.rawJson = meta.rawJson || {};
  }
  function withProgress(rid, onEvent, work) {
    var off = null;
    var ready = onEvent ? listen('updater://progress', function (e) {
      if (e.payload.rid === rid) onEvent({ event: e.payload.event, data: e.payload.data });
    }).then(function (u) { off = u; }) : Promise.resolve();
    return ready.then(work).then(function (r) { if (off) off(); return r; }, function (e) { if (off) off(); throw e; });
  }
  Update.prototype.download = function (onEvent) {
    var rid = this.rid;
    return withProgress(rid, onEvent, function () { return plugin('updater', 'download', { rid: rid }); });
  };
  Update.prototype.install = function () { return plugin('updater', 'install', { rid: this.rid }); };
  Update.prototype.downloadAndInstall = function (onEvent) {
    var rid = this.rid;
    return withProgress(rid, onEvent, function () { return plugin('updater', 'download_and_install', { rid: rid }); });
  };
  Update.prototype.close = function () { return Promise.resolve(); };
  var updater = {
    check: function (options) {
      return plugin('updater', 'check', options || {}).then(function (meta) { return meta ? new Update(meta) : null; });
    }
  };

  function Window(label) { this.label = label; }
  function windowOp(op) {
    return function (value) { return plugin('window', op, { label: this.label, value: value }); };
  }
  ['show', 'hide', 'close', 'setFocus', 'unminimize', 'minimize', 'maximize', 'unmaximize', 'toggleMaximize',
   'setFullscreen', 'setSimpleFullscreen', 'setDecorations', 'isVisible', 'isFocused', 'isMaximized', 'isMinimized',
   'isFullscreen', 'isDecorated', 'isResizable', 'isClosable', 'isMaximizable', 'isMinimizable', 'isEnabled',
   'isAlwaysOnTop', 'title', 'scaleFactor', 'innerSize', 'outerSize', 'innerPosition', 'outerPosition',
   'currentMonitor', 'primaryMonitor', 'availableMonitors', 'theme'].forEach(function (name) {
    Window.prototype[name] = windowOp(name.replace(/[A-Z]/g, function (c) { return '_' + c.toLowerCase(); }));
  });
  Window.prototype.listen = function (event, handler) { return listen(event, handler); };
  Window.getByLabel = function (label) { return Promise.resolve(new Window(label)); };
  var windowFacility = {
    Window: Window,
    getCurrentWindow: function () { return new Window(init.label || 'main'); },
    getAllWindows: function () {
      return plugin('window', 'get_all_windows').then(function (labels) { return labels.map(function (l) { return new Window(l); }); });
    }
  };

  var webview = {
    getCurrentWebview: function () {
      var label = init.label || 'main';
      return {
        label: label,
        setFocus: function () { return plugin('webview', 'set_webview_focus', { label: label }); },
        position: function () { return plugin('webview', 'webview_position', { label: label }); },
        size: function () { return plugin('webview', 'webview_size', { label: label }); }
      };
    }
  };

  var app = {
    getVersion: function () { return plugin('app', 'version'); },
    getName: function () { return plugin('app', 'name'); },
    getIdentifier: function () { return plugin('app', 'identifier'); },
    getTauriVersion: function () { return plugin('app', 'tauri_version'); }
  };

  // Large bodies the back end hands the page directly (preview frames), when
  // the page's process has the page extension: it calls _body(token, buffer,
  // address) with an ArrayBuffer, and the request's answer names the token.
  // A body whose request the page gave up (bodies.abandon(address)) goes back
  // at once, and one that has not come yet is not even read (_abandoned).
  // Other bodies nobody takes are given back after a few seconds, or when
  // more than a few wait.
  var BODY_KEEP_MS = 5000;
  var BODY_KEEP_COUNT = 4;
  var ABANDONED_KEEP_COUNT = 64;
  var bodies = [];
  var bodyWaiters = {};
  var abandoned = [];
  var pruneTimer = null;

  function pruneBodies() {
    var now = Date.now();
    var kept = [];
    bodies.forEach(function (b) {
      if (now - b.at < BODY_KEEP_MS) kept.push(b);
      else recycleBody(b.buffer);
    });
    bodies = kept;
    while (bodies.length > BODY_KEEP_COUNT) recycleBody(bodies.shift().buffer);
    abandoned = abandoned.filter(function (a) { return now - a.at < BODY_KEEP_MS; });
    while (abandoned.length > ABANDONED_KEEP_COUNT) abandoned.shift();
    if (pruneTimer === null && (bodies.length > 0 || abandoned.length > 0)) {
      pruneTimer = setTimeout(function () {
        pruneTimer = null;
        pruneBodies();
      }, BODY_KEEP_MS);
    }
  }

  function address(url) {
    try {
      return new URL(String(url), location.href).href;
    } catch (e) {
      return String(url);
    }
  }

  function abandonBody(url) {
    var href = address(url);
    for (var i = 0; i < bodies.length; i++) {
      if (bodies[i].uri === href) {
        recycleBody(bodies.splice(i, 1)[0].buffer);
        return;
      }
    }
    abandoned.push({ uri: href, at: Date.now() });
    pruneBodies();
  }

  // Asked by the extension before it reads a body: true (once) when its
  // request was given up.
  function bodyAbandoned(uri) {
    var href = address(uri);
    for (var i = 0; i < abandoned.length; i++) {
      if (abandoned[i].uri === href) {
        abandoned.splice(i, 1);
        return true;
      }
    }
    return false;
  }

  function receiveBody(token, buffer, uri) {
    var waiter = bodyWaiters[token];
    if (waiter) {
      delete bodyWaiters[token];
      clearTimeout(waiter.timer);
      waiter.resolve(buffer);
      return;
    }
    bodies.push({ token: String(token), buffer: buffer, uri: address(uri), at: Date.now() });
    pruneBodies();
  }

  function takeBody(token, timeoutMs) {
    token = String(token);
    for (var i = 0; i < bodies.length; i++) {
      if (bodies[i].token === token) {
        var found = bodies[i].buffer;
        bodies.splice(i, 1);
        return Promise.resolve(found);
      }
    }
    return new Promise(function (resolve, reject) {
      var timer = setTimeout(function () {
        delete bodyWaiters[token];
        reject('corps non reçu');
      }, timeoutMs || 10000);
      bodyWaiters[token] = { resolve: resolve, timer: timer };
    });
  }

  // The buffers of bodies the page is done with (a frame replaced, a body
  // nobody took), given back by bodies.recycle: the extension reads the next
  // body of the same length into one (_spare) instead of a new buffer, which
  // spares the page a first touch of every page of a fresh one. Only large
  // bodies, and the last two; the others are detached, which gives their
  // memory back now: a dropped buffer of several megabytes would otherwise be
  // held until the script heap's next full collection, long after the frames
  // that replaced it.
  var SPARE_FROM = 1 << 20;
  var SPARE_COUNT = 2;
  var spares = [];

  function detach(buffer) {
    if (typeof buffer.transfer !== 'function' || buffer.detached === true) return;
    try {
      buffer.transfer(0);
    } catch (e) {
      /* a buffer that cannot be detached goes with its last reference */
    }
  }

  function recycleBody(buffer) {
    if (!(buffer instanceof ArrayBuffer) || buffer.byteLength < SPARE_FROM || spares.indexOf(buffer) >= 0) return;
    spares.push(buffer);
    while (spares.length > SPARE_COUNT) detach(spares.shift());
  }

  function spareBody(length) {
    for (var i = spares.length - 1; i >= 0; i--) {
      if (spares[i].byteLength === length) return spares.splice(i, 1)[0];
    }
    return null;
  }

  var api = {
    invoke: invoke,
    bodies: {
      available: function () { return window.__OSTREL_PAGE_BODIES__ === true; },
      take: takeBody,
      recycle: recycleBody,
      abandon: abandonBody
    },
    convertFileSrc: function (filePath, protocol) {
      return (protocol || 'asset') + '://localhost/' + encodeURIComponent(filePath);
    },
    event: {
      listen: listen,
      once: once,
      emit: function (event, payload) { return plugin('event', 'emit', { event: event, payload: payload === undefined ? null : payload }); },
      emitTo: function (target, event, payload) {
        return plugin('event', 'emit_to', { target: target, event: event, payload: payload === undefined ? null : payload });
      }
    },
    app: app,
    path: path,
    dialog: dialog,
    store: store,
    fs: fs,
    os: os,
    opener: opener,
    process: processFacility,
    http: { fetch: shellFetch },
    updater: updater,
    window: windowFacility,
    webview: webview,
    deepLink: { getCurrent: function () { return plugin('deep-link', 'get_current'); } },
    label: init.label || 'main',
    _dispatch: dispatch,
    _late: late,
    _body: receiveBody,
    _spare: spareBody,
    _abandoned: bodyAbandoned
  };
  if (recorded) api.automation = { events: recorded, lateAnswers: lateAnswers };
  Object.defineProperty(window, '__OSTREL__', { value: Object.freeze(api), writable: false, configurable: false });
})();

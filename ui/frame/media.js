// The web's camera, MIDI and speech interfaces in an app page, served by the back end: getUserMedia asks the
// person first, Web MIDI speaks to the back end's ports, speech recognition cuts the microphone's sound into
// utterances here and has the back end's speech model write them down, and speech synthesis gains the
// person's model voices. Put into every app page after the page runtime and before the app's scripts.
//
// This text is put inside a script element: it must never hold the characters that close one.
(function () {
  "use strict";
  const pure = window.__brelinPure;
  const call = window.__brelinCall;
  if (!pure || !call || window.__brelinMedia) return;
  Object.defineProperty(window, "__brelinMedia", { value: true });

  const parentWindow = window.parent;
  const hosted = parentWindow && parentWindow !== window;
  const define = (target, name, value) =>
    Object.defineProperty(target, name, { value, configurable: true, writable: true, enumerable: false });
  const denied = () => new DOMException("The user denied access.", "NotAllowedError");
  const noMidiSystem = "MIDI is not available on this computer.";
  const rethrowLater = (error) =>
    setTimeout(() => {
      throw error;
    });

  // ---- camera and microphone ----
  const devices = navigator.mediaDevices;
  const nativeGetUserMedia = devices && devices.getUserMedia ? devices.getUserMedia.bind(devices) : null;
  if (nativeGetUserMedia) {
    define(devices, "getUserMedia", async function getUserMedia(constraints) {
      const c = constraints || {};
      const audio = !!c.audio;
      const video = !!c.video;
      if (audio || video) {
        try {
          await call("media_access", { audio, video });
        } catch (_) {
          throw denied();
        }
      }
      return nativeGetUserMedia(constraints);
    });
  }

  // ---- events shared by MIDI and speech ----
  class Target extends EventTarget {
    announce(event) {
      const handler = this["on" + event.type];
      if (typeof handler === "function") {
        try {
          handler.call(this, event);
        } catch (error) {
          rethrowLater(error);
        }
      }
      this.dispatchEvent(event);
    }
  }

  // ---- MIDI ----
  if (hosted) {
    const ports = new Map();
    const accesses = [];
    let sysexEnabled = false;

    class MIDIConnectionEvent extends Event {
      constructor(type, init) {
        super(type, init);
        this.port = (init && init.port) || null;
      }
    }
    class MIDIMessageEvent extends Event {
      constructor(type, init) {
        super(type, init);
        this.data = (init && init.data) || new Uint8Array(0);
      }
    }

    class MIDIPort extends Target {
      constructor(type, id) {
        super();
        this.id = id;
        this.type = type;
        this.version = "";
        this.name = "";
        this.manufacturer = "";
        this.state = "connected";
        this.connection = "closed";
        this.onstatechange = null;
      }
      async open() {
        if (this.state === "disconnected") throw new DOMException("The device is not connected.", "InvalidStateError");
        if (this.connection === "open") return this;
        await call("midi_open", { id: this.id });
        this.connection = "open";
        announcePort(this);
        return this;
      }
      async close() {
        if (this.connection === "closed") return this;
        this.connection = "closed";
        announcePort(this);
        call("midi_close", { id: this.id }).catch(() => {});
        return this;
      }
    }

    class MIDIInput extends MIDIPort {
      constructor(id) {
        super("input", id);
        let handler = null;
        Object.defineProperty(this, "onmidimessage", {
          get: () => handler,
          set: (fn) => {
            handler = typeof fn === "function" ? fn : null;
            if (handler) this.open().catch(() => {});
          },
          enumerable: true,
        });
      }
      addEventListener(type, listener, options) {
        super.addEventListener(type, listener, options);
        if (type === "midimessage") this.open().catch(() => {});
      }
    }

    class MIDIOutput extends MIDIPort {
      constructor(id) {
        super("output", id);
      }
      send(data, timestamp) {
        const bytes = Array.from(data || []);
        if (!bytes.length) throw new TypeError("A MIDI message needs at least one byte.");
        if (!bytes.every((b) => Number.isInteger(b) && b >= 0 && b <= 255)) {
          throw new TypeError("MIDI bytes are whole numbers from 0 to 255.");
        }
        if (bytes[0] < 128) {
          throw new TypeError("A MIDI message starts with a status byte (128 or more); running status is not accepted.");
        }
        if (this.state === "disconnected") throw new DOMException("The device is not connected.", "InvalidStateError");
        if (bytes[0] === 240 && !sysexEnabled) {
          throw new DOMException(
            "System exclusive was not allowed. Ask with requestMIDIAccess({sysex: true}).", "InvalidAccessError");
        }
        const delay = typeof timestamp === "number" && timestamp > 0 ? Math.max(0, timestamp - performance.now()) : 0;
        call("midi_send", { id: this.id, data: bytes, delay }).catch((error) =>
          console.error("MIDI send failed: " + (error && error.message ? error.message : String(error))));
      }
      clear() {}
    }

    class MIDIAccess extends Target {
      constructor() {
        super();
        this.inputs = new Map();
        this.outputs = new Map();
        this.onstatechange = null;
      }
      get sysexEnabled() {
        return sysexEnabled;
      }
      announce(event) {
        // An access object's listeners hear a change before its handler.
        this.dispatchEvent(event);
        if (typeof this.onstatechange === "function") {
          try {
            this.onstatechange(event);
          } catch (error) {
            rethrowLater(error);
          }
        }
      }
    }

    function announcePort(port) {
      port.announce(new MIDIConnectionEvent("statechange", { port }));
      for (const access of accesses) access.announce(new MIDIConnectionEvent("statechange", { port }));
    }

    function fillAccesses() {
      for (const access of accesses) {
        access.inputs.clear();
        access.outputs.clear();
        for (const port of ports.values()) (port.type === "input" ? access.inputs : access.outputs).set(port.id, port);
      }
    }

    function updatePorts(inputs, outputs, quiet) {
      const changed = [];
      const seen = new Set();
      const take = (list, type) => {
        for (const d of Array.isArray(list) ? list : []) {
          if (!d || d.id === undefined) continue;
          const id = String(d.id);
          seen.add(id);
          let port = ports.get(id);
          const state = d.state === "disconnected" ? "disconnected" : "connected";
          if (!port) {
            port = type === "input" ? new MIDIInput(id) : new MIDIOutput(id);
            ports.set(id, port);
            port.name = d.name ? String(d.name) : "";
            port.manufacturer = d.manufacturer ? String(d.manufacturer) : "";
            port.state = state;
            port.connection = d.connection || "closed";
            changed.push(port);
            continue;
          }
          const connection = d.connection || port.connection || "closed";
          const name = d.name ? String(d.name) : "";
          if (port.state !== state || port.connection !== connection || port.name !== name) changed.push(port);
          port.name = name;
          port.manufacturer = d.manufacturer ? String(d.manufacturer) : "";
          port.state = state;
          port.connection = connection;
        }
      };
      take(inputs, "input");
      take(outputs, "output");
      for (const [id, port] of Array.from(ports)) {
        if (seen.has(id)) continue;
        port.state = "disconnected";
        port.connection = "closed";
        ports.delete(id);
        changed.push(port);
      }
      fillAccesses();
      if (!quiet) for (const port of changed) announcePort(port);
    }

    async function requestMIDIAccess(options) {
      const sysex = !!(options && options.sysex === true);
      let answer;
      try {
        answer = await call("midi_access", { sysex });
      } catch (error) {
        // A computer without a MIDI system is not a refusal: the app can tell the person why.
        if (error && error.message === noMidiSystem) throw new DOMException(noMidiSystem, "NotSupportedError");
        throw denied();
      }
      if (sysex) sysexEnabled = true;
      const access = new MIDIAccess();
      accesses.push(access);
      updatePorts(answer && answer.inputs, answer && answer.outputs, true);
      return access;
    }

    window.addEventListener("message", (event) => {
      if (event.source !== parentWindow) return;
      const m = event.data;
      if (!m || typeof m !== "object" || m.__moxalt !== "midi") return;
      if (m.ev === "ports") updatePorts(m.inputs, m.outputs, false);
      else if (m.ev === "message") {
        const port = ports.get(String(m.id));
        if (!port || port.type !== "input" || port.connection !== "open") return;
        const data = new Uint8Array(Array.isArray(m.data) ? m.data : []);
        const e = new MIDIMessageEvent("midimessage", { data });
        if (typeof m.t === "number") Object.defineProperty(e, "timeStamp", { value: m.t });
        port.announce(e);
      }
    });

    define(navigator, "requestMIDIAccess", requestMIDIAccess);
    const classes = { MIDIAccess, MIDIPort, MIDIInput, MIDIOutput, MIDIMessageEvent, MIDIConnectionEvent };
    for (const [name, value] of Object.entries(classes)) define(window, name, value);
  }

  // ---- speech recognition ----
  if (hosted) {
    const WORKLET = [
      "class V extends AudioWorkletProcessor{constructor(){super();this.b=new Float32Array(2048);this.n=0}",
      "process(i){const c=i[0]&&i[0][0];if(c){for(let k=0;k<c.length;k++){this.b[this.n++]=c[k];",
      "if(this.n===2048){this.port.postMessage(this.b);this.b=new Float32Array(2048);this.n=0}}}return true}}",
      'registerProcessor("vq-speech",V);',
    ].join("");

    const list = (items) => {
      define(items, "item", (i) => items[i] || null);
      return items;
    };

    class SpeechRecognitionEvent extends Event {
      constructor(type, init) {
        super(type, init);
        this.resultIndex = (init && init.resultIndex) || 0;
        this.results = (init && init.results) || list([]);
      }
    }
    class SpeechRecognitionErrorEvent extends Event {
      constructor(type, init) {
        super(type, init);
        this.error = (init && init.error) || "";
        this.message = (init && init.message) || "";
      }
    }

    let runs = 0;

    class SpeechRecognition extends Target {
      constructor() {
        super();
        this.lang = "";
        this.continuous = false;
        this.interimResults = false;
        this.maxAlternatives = 1;
        this.grammars = null;
        for (const name of ["start", "end", "error", "result", "nomatch", "audiostart", "audioend", "soundstart",
          "soundend", "speechstart", "speechend"]) this["on" + name] = null;
        this._run = 0;
      }

      start() {
        if (this._run) throw new DOMException("The recognizer is already running.", "InvalidStateError");
        const run = ++runs;
        this._run = run;
        this._results = [];
        this._live = -1;
        this._audio = null;
        this._stopping = false;
        this._writing = Promise.resolve();
        this._interimBusy = false;
        this._hasResult = false;
        this._announce("start");
        this._open(run).catch((error) => this._fail(run, "audio-capture", error && error.message));
      }

      stop() {
        if (!this._run || this._stopping) return;
        this._stopping = true;
        const run = this._run;
        if (this._detector) this._detector.flush();
        this._writing.then(() => this._finish(run));
      }

      abort() {
        if (!this._run) return;
        this._finish(this._run);
      }

      _announce(type, init) {
        const event = type === "error" ? new SpeechRecognitionErrorEvent(type, init)
          : type === "result" ? new SpeechRecognitionEvent(type, init) : new Event(type);
        this.announce(event);
      }

      async _open(run) {
        let status = await call("speech_status", {}).catch(() => null);
        if (!(status && status.ready)) status = await call("speech_offer", {}).catch(() => null);
        if (run !== this._run) return;
        if (!(status && status.ready)) {
          this._fail(run, "service-not-allowed", "No speech model is installed. Download one in /speech.");
          return;
        }
        let stream;
        try {
          stream = await navigator.mediaDevices.getUserMedia({ audio: true });
        } catch (error) {
          this._fail(run, error && error.name === "NotFoundError" ? "audio-capture" : "not-allowed",
            error && error.message);
          return;
        }
        if (run !== this._run) {
          stream.getTracks().forEach((t) => t.stop());
          return;
        }
        const Ctx = window.AudioContext || window.webkitAudioContext;
        let ctx;
        try {
          ctx = new Ctx({ sampleRate: pure.RATE });
        } catch (_) {
          ctx = new Ctx();
        }
        const audio = { stream, ctx, nodes: [] };
        this._audio = audio;
        this._detector = pure.makeDetector((what, blocks) => this._heard(run, what, blocks), () => ({
          continuous: this.continuous, hasResult: this._hasResult, interimResults: this.interimResults,
          interimBusy: this._interimBusy,
        }));
        const source = ctx.createMediaStreamSource(stream);
        const mute = ctx.createGain();
        mute.gain.value = 0;
        mute.connect(ctx.destination);
        const feed = (block) => run === this._run && this._detector.feed(pure.resample(block, ctx.sampleRate));
        let node = null;
        try {
          const url = URL.createObjectURL(new Blob([WORKLET], { type: "text/javascript" }));
          await ctx.audioWorklet.addModule(url);
          node = new AudioWorkletNode(ctx, "vq-speech");
          node.port.onmessage = (event) => feed(event.data);
        } catch (_) {
          node = ctx.createScriptProcessor(2048, 1, 1);
          node.onaudioprocess = (event) => feed(new Float32Array(event.inputBuffer.getChannelData(0)));
        }
        source.connect(node);
        node.connect(mute);
        audio.nodes.push(source, node, mute);
        if (ctx.state === "suspended") await ctx.resume().catch(() => {});
        if (run !== this._run) return;
        this._announce("audiostart");
      }

      _heard(run, what, blocks) {
        if (run !== this._run) return;
        if (what === "speechstart") this._announce("speechstart");
        else if (what === "no-speech") this._fail(run, "no-speech", "Nothing was heard.");
        else if (what === "interim") {
          this._interimBusy = true;
          this._write(blocks)
            .then((text) => {
              if (run !== this._run || !text || !this._detector.speaking) return;
              this._put(text, false);
            }, () => {})
            .finally(() => (this._interimBusy = false));
        } else if (what === "utterance") {
          this._announce("speechend");
          this._writing = this._writing.then(async () => {
            let text;
            try {
              text = await this._write(blocks);
            } catch (error) {
              this._fail(run, "network", error && error.message);
              return;
            }
            if (run !== this._run) return;
            if (text) this._put(text, true);
            else if (this._live >= 0) {
              this._results.splice(this._live, 1);
              this._live = -1;
            }
            if (!this.continuous && !this._stopping) {
              this._stopping = true;
              this._finish(run);
            }
          });
        }
      }

      async _write(blocks) {
        const samples = pure.joinSamples(blocks);
        if (!samples) return "";
        const answer = await call("speech_transcribe", {
          pcm: pure.pcmBase64(samples), lang: pure.transcribeLanguage(this.lang),
        });
        return pure.cleanTranscript(answer && answer.text);
      }

      _put(text, isFinal) {
        const result = list([{ transcript: text, confidence: isFinal ? 0.9 : 0 }]);
        result.isFinal = isFinal;
        let index = this._live;
        if (index >= 0) this._results[index] = result;
        else index = this._results.push(result) - 1;
        this._live = isFinal ? -1 : index;
        if (isFinal) this._hasResult = true;
        this._announce("result", { resultIndex: index, results: list(this._results.slice()) });
      }

      _fail(run, error, message) {
        if (run !== this._run) return;
        this._announce("error", { error, message: message || "" });
        this._finish(run);
      }

      _finish(run) {
        if (run !== this._run) return;
        this._run = 0;
        this._detector = null;
        const audio = this._audio;
        this._audio = null;
        if (audio) {
          for (const node of audio.nodes) {
            try {
              node.disconnect();
            } catch (_) {}
          }
          audio.stream.getTracks().forEach((t) => t.stop());
          audio.ctx.close().catch(() => {});
          this._announce("audioend");
        }
        this._announce("end");
      }
    }

    for (const [name, value] of Object.entries({ SpeechRecognition, webkitSpeechRecognition: SpeechRecognition,
      SpeechRecognitionEvent, SpeechRecognitionErrorEvent })) define(window, name, value);
  }

  // ---- model voices ----
  const synthesis = window.speechSynthesis;
  const NativeUtterance = window.SpeechSynthesisUtterance;
  let asked = Promise.resolve(null);
  if (hosted && synthesis && NativeUtterance) {
    asked = call("voices_status", {}).then((status) => {
      const voices = status && status.ready && Array.isArray(status.voices) ? status.voices : [];
      if (voices.length) installVoices(voices);
      return status;
    });
    asked.catch(() => {});
  }
  Object.defineProperty(window, "__brelinVoicesAsked", { value: asked, enumerable: false, configurable: true });

  function installVoices(described) {
    const modelVoices = described.map((v) => {
      const voice = Object.freeze({
        name: String(v.name || v.id), lang: String(v.lang || ""), voiceURI: String(v.engine || "") + ":" + v.id,
        localService: true, default: false,
      });
      return { voice, id: String(v.id), lang: voice.lang, default: !!v.default };
    });
    const byVoice = new Map(modelVoices.map((m) => [m.voice, m]));
    const native = {
      getVoices: synthesis.getVoices.bind(synthesis), speak: synthesis.speak.bind(synthesis),
      cancel: synthesis.cancel.bind(synthesis), pause: synthesis.pause.bind(synthesis),
      resume: synthesis.resume.bind(synthesis),
    };
    const speakingGetter = (name) => {
      const d = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(synthesis), name);
      return () => (d && d.get ? d.get.call(synthesis) : false);
    };
    const nativeState = { speaking: speakingGetter("speaking"), pending: speakingGetter("pending"),
      paused: speakingGetter("paused") };

    class SpeechSynthesisUtterance extends NativeUtterance {
      constructor(text) {
        super(text);
        this._model = null;
      }
      get voice() {
        return this._model ? this._model.voice : super.voice;
      }
      set voice(v) {
        const model = byVoice.get(v);
        this._model = model || null;
        if (!model) super.voice = v;
      }
    }

    const queue = [];
    let current = null;
    let run = 0;
    let ctx = null;
    let source = null;
    let paused = false;

    function audio() {
      if (!ctx) ctx = new (window.AudioContext || window.webkitAudioContext)();
      if (ctx.state === "suspended" && !paused) ctx.resume().catch(() => {});
      return ctx;
    }

    // The utterance's own "on…" handlers hear these as they hear the browser's events.
    const event = (utterance, type, extra) => {
      const e = new Event(type);
      Object.assign(e, { utterance, charIndex: 0, elapsedTime: 0 }, extra || {});
      utterance.dispatchEvent(e);
    };

    function choose(utterance) {
      if (utterance._model) return utterance._model;
      const lang = utterance.lang || document.documentElement.lang || navigator.language || "en-US";
      return pure.defaultVoice(modelVoices, lang);
    }

    function play(pcm, rate, volume, myRun) {
      return new Promise((resolve) => {
        if (myRun !== run) return resolve();
        const binary = atob(pcm || "");
        const count = binary.length >> 1;
        const c = audio();
        const buffer = c.createBuffer(1, Math.max(1, count), rate || 22050);
        const data = buffer.getChannelData(0);
        for (let i = 0; i < count; i++) {
          const v = binary.charCodeAt(2 * i) | (binary.charCodeAt(2 * i + 1) << 8);
          data[i] = (v >= 0x8000 ? v - 0x10000 : v) / 32768;
        }
        const gain = c.createGain();
        gain.gain.value = volume;
        const node = c.createBufferSource();
        node.buffer = buffer;
        node.connect(gain);
        gain.connect(c.destination);
        node.onended = () => {
          if (source === node) source = null;
          resolve();
        };
        source = node;
        node.start();
      });
    }

    async function speakModel(utterance, model) {
      const myRun = run;
      const speed = Math.min(2, Math.max(0.5, typeof utterance.rate === "number" && utterance.rate ? utterance.rate : 1));
      const volume = typeof utterance.volume === "number" ? utterance.volume : 1;
      event(utterance, "start");
      try {
        const pieces = pure.speechPieces(utterance.text);
        const fetchPiece = (text) => call("voices_say", { voice: model.id, text, speed });
        let next = pieces.length ? fetchPiece(pieces[0]) : null;
        for (let i = 0; i < pieces.length; i++) {
          const answer = await next;
          if (myRun !== run) return;
          next = i + 1 < pieces.length ? fetchPiece(pieces[i + 1]) : null;
          if (next) next.catch(() => {});
          await play(answer && answer.pcm, answer && answer.rate, volume, myRun);
          if (myRun !== run) return;
        }
        event(utterance, "end");
      } catch (error) {
        if (myRun === run) event(utterance, "error", { error: "synthesis-failed" });
      }
    }

    async function pump() {
      if (current) return;
      while (queue.length) {
        const [utterance, model] = queue.shift();
        current = utterance;
        await speakModel(utterance, model);
        current = null;
      }
    }

    define(synthesis, "getVoices", () => modelVoices.map((m) => m.voice).concat(native.getVoices()));
    define(synthesis, "speak", (utterance) => {
      if (!(utterance instanceof SpeechSynthesisUtterance) || (!utterance._model && super_voice(utterance))) {
        return native.speak(utterance);
      }
      const model = choose(utterance);
      if (!model) return native.speak(utterance);
      audio();
      queue.push([utterance, model]);
      pump();
    });
    define(synthesis, "cancel", () => {
      run++;
      queue.length = 0;
      if (source) {
        try {
          source.stop();
        } catch (_) {}
      }
      current = null;
      native.cancel();
    });
    define(synthesis, "pause", () => {
      if (current && ctx) {
        paused = true;
        ctx.suspend().catch(() => {});
      }
      native.pause();
    });
    define(synthesis, "resume", () => {
      paused = false;
      if (ctx) ctx.resume().catch(() => {});
      native.resume();
    });
    for (const name of ["speaking", "pending", "paused"]) {
      Object.defineProperty(synthesis, name, {
        configurable: true,
        get: () => {
          const mine = name === "speaking" ? !!current : name === "pending" ? queue.length > 0 : paused && !!current;
          return mine || nativeState[name]();
        },
      });
    }
    function super_voice(utterance) {
      const d = Object.getOwnPropertyDescriptor(NativeUtterance.prototype, "voice");
      return d && d.get ? d.get.call(utterance) : null;
    }
    define(window, "SpeechSynthesisUtterance", SpeechSynthesisUtterance);
    try {
      synthesis.dispatchEvent(new Event("voiceschanged"));
    } catch (_) {}
  }

})();

// What the front-end's page does, in a real browser: commands through
// Google's grpc-web runtime in text framing, the CompressProgress stream
// read with fetch, previews shown as <img>. Run by page.html; the query
// names the case:
//
//   case=shell   svc=PORT dir=FOLDER (as the service spells it): include the
//                folder, show every thumbnail and original, subscribe to
//                CompressProgress, compress in place, wait for one end event
//                per task, show the compressed previews, restore.
//   case=...     svc=PORT show=ID/TYPE,...: only show those previews.
//
// Everything the page saw goes to the page server's /report as JSON; ids
// are sent as strings.
import { create, fromBinary, toBinary } from "@bufbuild/protobuf";

import * as pb from "../gen/rpc_pb.js";

const query = new URLSearchParams(location.search);
const service = `http://127.0.0.1:${query.get("svc")}`;
const pageServer = window.pageServer;
const report = { case: query.get("case"), page: location.href, steps: {} };

const withTimeout = (promise, ms, what) =>
  Promise.race([
    promise,
    new Promise((_, reject) => setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms)),
  ]);

function loadScript(src) {
  return new Promise((resolve, reject) => {
    const s = document.createElement("script");
    s.src = src;
    s.onload = resolve;
    s.onerror = () => reject(new Error(`could not load ${src}`));
    document.head.append(s);
  });
}

// Shows one picture; resolves with its natural size, or ok: false.
function show(url, ms = 30000) {
  return new Promise((resolve) => {
    const img = new Image();
    const timer = setTimeout(() => resolve({ url, ok: false, error: "not loaded in time" }), ms);
    img.onload = () => {
      clearTimeout(timer);
      resolve({ url, ok: true, width: img.naturalWidth, height: img.naturalHeight });
    };
    img.onerror = () => {
      clearTimeout(timer);
      resolve({ url, ok: false, error: "error event" });
    };
    img.src = url;
    document.getElementById("pictures").append(img);
  });
}

const previews = (items) => Promise.all(items.map(({ id, type }) => show(`${service}/image/${id}/${type}`)));

// --- The grpc-web runtime, text framing --------------------------------------

async function textClient() {
  // A CommonJS file: it fills the global `exports`.
  window.exports = {};
  await loadScript(`${pageServer}/node_modules/grpc-web/index.js`);
  const grpcWeb = window.exports;
  const client = new grpcWeb.GrpcWebClientBase({ format: "text" });
  const descriptor = (name, kind, input, output) =>
    new grpcWeb.MethodDescriptor(
      `/Service/${name}`,
      kind,
      Object,
      Object,
      (m) => toBinary(input, m),
      (b) => fromBinary(output, b),
    );
  return {
    unary(name, input, output, message) {
      return new Promise((resolve, reject) => {
        client.rpcCall(`${service}/Service/${name}`, message, {},
          descriptor(name, grpcWeb.MethodType.UNARY, input, output),
          (err, response) => (err ? reject(new Error(`${name}: ${err.code} ${err.message}`)) : resolve(response)));
      });
    },
    // Resolves with every message once the stream ends.
    collect(name, input, output, message) {
      return new Promise((resolve, reject) => {
        const messages = [];
        const stream = client.serverStreaming(`${service}/Service/${name}`, message, {},
          descriptor(name, grpcWeb.MethodType.SERVER_STREAMING, input, output));
        stream.on("data", (m) => messages.push(m));
        stream.on("error", (err) => reject(new Error(`${name}: ${err.code} ${err.message}`)));
        stream.on("end", () => resolve(messages));
      });
    },
  };
}

// --- CompressProgress read with fetch, binary framing ---------------------------

function frame(bytes) {
  const out = new Uint8Array(5 + bytes.length);
  new DataView(out.buffer).setUint32(1, bytes.length);
  out.set(bytes, 5);
  return out;
}

async function subscribeProgress() {
  const abort = new AbortController();
  const res = await fetch(`${service}/Service/CompressProgress`, {
    method: "POST",
    headers: { "content-type": "application/grpc-web+proto", "x-grpc-web": "1" },
    body: frame(toBinary(pb.EmptyRequestSchema, create(pb.EmptyRequestSchema))),
    signal: abort.signal,
  });
  if (res.status !== 200) throw new Error(`CompressProgress: status ${res.status}`);
  const sub = { events: [], trailer: null, failure: null, waiters: [] };
  const wake = () => {
    for (const w of sub.waiters.splice(0)) w();
  };
  (async () => {
    const reader = res.body.getReader();
    let pending = new Uint8Array(0);
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        const joined = new Uint8Array(pending.length + value.length);
        joined.set(pending);
        joined.set(value, pending.length);
        pending = joined;
        while (pending.length >= 5) {
          const size = new DataView(pending.buffer, pending.byteOffset).getUint32(1);
          if (pending.length < 5 + size) break;
          const body = pending.slice(5, 5 + size);
          if (pending[0] & 0x80) {
            sub.trailer = new TextDecoder().decode(body);
          } else {
            const e = fromBinary(pb.CompressProgressResponseSchema, body);
            sub.events.push({ id: String(e.id), status: e.status, compressedSize: String(e.compressedSize), error: e.error });
          }
          pending = pending.slice(5 + size);
        }
        wake();
      }
    } catch (err) {
      if (!abort.signal.aborted) sub.failure = String(err);
    }
    wake();
  })();
  sub.close = () => abort.abort();
  // Until `test(events)` holds, or the stream ends or fails.
  sub.until = (test, ms) =>
    withTimeout(
      (async () => {
        while (!test(sub.events)) {
          if (sub.failure || sub.trailer !== null) {
            throw new Error(`CompressProgress ended (${sub.failure ?? sub.trailer}) after ${JSON.stringify(sub.events)}`);
          }
          await new Promise((r) => sub.waiters.push(r));
        }
      })(),
      ms,
      `CompressProgress events ${JSON.stringify(sub.events)}`,
    );
  return sub;
}

// --- The cases -------------------------------------------------------------------

const START = pb.CompressProgressResponse_Status.START;
const SUCCESS = pb.CompressProgressResponse_Status.SUCCESS;

async function shell() {
  const rpc = await textClient();
  const steps = report.steps;

  const messages = await withTimeout(
    rpc.collect("Include", pb.IncludeRequestSchema, pb.IncludeProgressResponseSchema,
      create(pb.IncludeRequestSchema, { paths: [query.get("dir")] })),
    60000, "Include");
  const images = messages.flatMap((m) => m.images);
  steps.include = {
    done: messages.some((m) => m.done),
    images: images.map((i) => ({ id: String(i.id), path: i.path, originalSize: String(i.originalSize) })),
  };
  const ids = images.map((i) => i.id);

  steps.before = await previews(ids.flatMap((id) => [{ id, type: "thumbnail" }, { id, type: "original" }]));

  const progress = await subscribeProgress();
  // The service takes the subscription just after the answer's head.
  await new Promise((r) => setTimeout(r, 300));
  const compressed = await rpc.unary("Compress", pb.CompressRequestSchema, pb.SuccessResponseSchema,
    create(pb.CompressRequestSchema, { ids, options: {} }));
  steps.compress = { success: compressed.success };
  const ended = (events, id) => events.some((e) => e.id === String(id) && e.status !== START);
  await progress.until((events) => ids.every((id) => ended(events, id)), 120000);
  progress.close();
  steps.events = progress.events;

  const done = ids.filter((id) => progress.events.some((e) => e.id === String(id) && e.status === SUCCESS));
  steps.after = await previews(done.map((id) => ({ id, type: "compressed" })));

  const restored = await rpc.unary("Restore", pb.IdsRequestSchema, pb.SuccessResponseSchema,
    create(pb.IdsRequestSchema, { ids }));
  steps.restore = { success: restored.success };
}

async function onlyPreviews() {
  const items = (query.get("show") ?? "").split(",").filter(Boolean).map((s) => {
    const [id, type] = s.split("/");
    return { id, type };
  });
  report.steps.previews = await previews(items);
}

try {
  await (report.case === "shell" ? shell() : onlyPreviews());
} catch (err) {
  report.error = `${err?.message ?? err}\n${err?.stack ?? ""}`;
}
// A simple request (text/plain, no-cors): no preflight, from any origin.
await fetch(`${pageServer}/report`, { method: "POST", mode: "no-cors", body: JSON.stringify(report) });
document.title = "reported";

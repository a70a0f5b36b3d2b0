// The task commands and the two task streams (Include, CompressProgress)
// through either gRPC-Web framing, with one interface per framing, plus the
// image fixtures the task tests copy into fresh folders.
import { copyFileSync, readdirSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { performance } from "node:perf_hooks";

import { Code, ConnectError } from "@connectrpc/connect";

import { connectClient, create, pb, scratchDir, sleep, StatusCode, textClient } from "./service.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
export const fixturesDir = path.resolve(here, "../../testdata/e2e");

export const Status = pb.CompressProgressResponse_Status;

// A fresh folder holding copies of the named fixtures (all when omitted).
export function copyFixtures(names) {
  const dir = scratchDir("imgsvc-e2e-img-");
  for (const name of names ?? readdirSync(fixturesDir).filter((n) => !n.endsWith(".md"))) {
    copyFileSync(path.join(fixturesDir, name), path.join(dir, name));
  }
  return dir;
}

// Polls `pred` until it holds; fails after `ms` with `what`.
export async function waitFor(pred, what, ms = 30000) {
  const deadline = Date.now() + ms;
  while (!pred()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

// A CompressProgress subscription: `events` fills as events arrive; `ready`
// resolves once the service has accepted the call; `ended` resolves with
// the end status code (0 for OK) when the stream ends; close() cancels it.
class Subscription {
  constructor() {
    this.events = [];
    this.endCode = null;
    this.ended = new Promise((r) => (this._end = r));
    this.ready = new Promise((r) => (this._ready = r));
  }
  _finish(code) {
    if (this.endCode === null) {
      this.endCode = code;
      this._end(code);
    }
  }
  // Events of one task id, in arrival order.
  of(id) {
    return this.events.filter((e) => e.id === id);
  }
  // Waits until each id has a SUCCESS or FAILED event.
  async settled(ids, ms) {
    await waitFor(
      () => ids.every((id) => this.of(id).some((e) => e.status !== Status.START)),
      `events of ids ${ids}`,
      ms,
    );
  }
}

export const binary = {
  name: "binary",
  async include(baseUrl, paths, { onMessage, signal } = {}) {
    const start = performance.now();
    const messages = [];
    for await (const m of connectClient(baseUrl).include(create(pb.IncludeRequestSchema, { paths }), { signal })) {
      messages.push({ at: performance.now() - start, m });
      onMessage?.(m);
    }
    return messages;
  },
  compress(baseUrl, ids, options) {
    return connectClient(baseUrl).compress(create(pb.CompressRequestSchema, { ids, options }));
  },
  restore(baseUrl, ids) {
    return connectClient(baseUrl).restore(create(pb.IdsRequestSchema, { ids }));
  },
  remove(baseUrl, ids) {
    return connectClient(baseUrl).remove(create(pb.IdsRequestSchema, { ids }));
  },
  subscribe(baseUrl) {
    const sub = new Subscription();
    const abort = new AbortController();
    sub.close = () => abort.abort();
    (async () => {
      try {
        const stream = connectClient(baseUrl).compressProgress(create(pb.EmptyRequestSchema), {
          signal: abort.signal,
          onHeader: () => sub._ready(),
        });
        for await (const e of stream) sub.events.push(e);
        sub._finish(0);
      } catch (err) {
        sub._finish(err instanceof ConnectError ? err.code : -1);
      }
      sub._ready();
    })();
    return sub;
  },
  canceled: Code.Canceled,
  resourceExhausted: Code.ResourceExhausted,
};

const text = {
  name: "text",
  include(baseUrl, paths, { onMessage, signal } = {}) {
    return new Promise((resolve, reject) => {
      const start = performance.now();
      const messages = [];
      const stream = textClient(baseUrl).serverStreaming(
        "Include",
        pb.IncludeRequestSchema,
        pb.IncludeProgressResponseSchema,
        create(pb.IncludeRequestSchema, { paths }),
      );
      signal?.addEventListener("abort", () => {
        stream.cancel();
        reject(new Error("aborted"));
      });
      stream.on("data", (m) => {
        messages.push({ at: performance.now() - start, m });
        onMessage?.(m);
      });
      stream.on("error", reject);
      stream.on("end", () => resolve(messages));
    });
  },
  compress(baseUrl, ids, options) {
    return textClient(baseUrl).unary(
      "Compress",
      pb.CompressRequestSchema,
      pb.SuccessResponseSchema,
      create(pb.CompressRequestSchema, { ids, options }),
    );
  },
  restore(baseUrl, ids) {
    return textClient(baseUrl).unary("Restore", pb.IdsRequestSchema, pb.SuccessResponseSchema, create(pb.IdsRequestSchema, { ids }));
  },
  remove(baseUrl, ids) {
    return textClient(baseUrl).unary("Remove", pb.IdsRequestSchema, pb.SuccessResponseSchema, create(pb.IdsRequestSchema, { ids }));
  },
  subscribe(baseUrl) {
    const sub = new Subscription();
    const stream = textClient(baseUrl).serverStreaming(
      "CompressProgress",
      pb.EmptyRequestSchema,
      pb.CompressProgressResponseSchema,
      create(pb.EmptyRequestSchema),
    );
    sub.close = () => {
      stream.cancel();
      sub._finish(StatusCode.CANCELLED);
    };
    stream.on("metadata", () => sub._ready());
    stream.on("data", (e) => sub.events.push(e));
    stream.on("error", (err) => sub._finish(err.code ?? -1));
    stream.on("end", () => sub._finish(0));
    return sub;
  },
  canceled: StatusCode.CANCELLED,
  resourceExhausted: StatusCode.RESOURCE_EXHAUSTED,
};

export const framings = [binary, text];

// Subscribes and waits until the service holds the call: the head of the
// response has arrived (the text client may not say so: then half a second),
// and the handler, which takes the slot just after the head goes out, has
// had a moment.
export async function subscribed(framing, baseUrl) {
  const sub = framing.subscribe(baseUrl);
  await Promise.race([sub.ready, sleep(500)]);
  await sleep(100);
  return sub;
}

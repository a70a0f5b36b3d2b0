// The clock stream through both gRPC-Web framings: one tick a second, the
// first after about a second, and a clean end when the client goes away.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { performance } from "node:perf_hooks";

import { Code, ConnectError } from "@connectrpc/connect";

import { connectClient, create, pb, sleep, startService, textClient, threadCount } from "./lib/service.mjs";

const TICKS = 3;

// Thread count of an idle service: the lowest of a few samples, so that a
// thread still finishing an earlier request does not count.
async function idleThreads(pid) {
  let least = Infinity;
  for (let i = 0; i < 6; i++) {
    least = Math.min(least, threadCount(pid));
    await sleep(50);
  }
  return least;
}

// Polls until the service is back to `baseline` threads; returns the last
// count seen.
async function settleThreads(pid, baseline, ms = 2500) {
  const deadline = Date.now() + ms;
  let n = threadCount(pid);
  while (n > baseline && Date.now() < deadline) {
    await sleep(50);
    n = threadCount(pid);
  }
  return n;
}

function checkTicks(ticks) {
  assert.equal(ticks.length, TICKS);
  assert.ok(ticks[0].at >= 500 && ticks[0].at <= 2500, `first tick after ${ticks[0].at} ms`);
  const now = BigInt(Math.floor(Date.now() / 1000));
  assert.ok(ticks[0].ts > now - 30n && ticks[0].ts <= now, `timestamp ${ticks[0].ts} vs now ${now}`);
  for (let i = 1; i < ticks.length; i++) {
    assert.equal(ticks[i].ts, ticks[i - 1].ts + 1n, `tick ${i}`);
  }
}

// Binary framing: reads `count` ticks, then aborts the call.
async function connectTicks(baseUrl, count) {
  const client = connectClient(baseUrl);
  const abort = new AbortController();
  const start = performance.now();
  const ticks = [];
  await assert.rejects(
    (async () => {
      for await (const tick of client.subscribeTick(create(pb.EmptyRequestSchema), { signal: abort.signal })) {
        ticks.push({ at: performance.now() - start, ts: tick.timestamp });
        if (ticks.length === count) abort.abort();
      }
    })(),
    (err) => {
      assert.ok(err instanceof ConnectError, String(err));
      assert.equal(err.code, Code.Canceled, err.message);
      return true;
    },
  );
  return ticks;
}

// Text framing: reads `count` ticks, then cancels the call.
function textTicks(baseUrl, count) {
  return new Promise((resolve, reject) => {
    const start = performance.now();
    const ticks = [];
    const stream = textClient(baseUrl).serverStreaming(
      "SubscribeTick",
      pb.EmptyRequestSchema,
      pb.TickSchema,
      create(pb.EmptyRequestSchema),
    );
    const timer = setTimeout(() => {
      stream.cancel();
      reject(new Error(`only ${ticks.length} ticks within 10 s`));
    }, 10000);
    stream.on("data", (tick) => {
      ticks.push({ at: performance.now() - start, ts: tick.timestamp });
      if (ticks.length === count) {
        clearTimeout(timer);
        stream.cancel();
        resolve(ticks);
      }
    });
    stream.on("error", (err) => {
      clearTimeout(timer);
      reject(err);
    });
    stream.on("end", () => {
      clearTimeout(timer);
      if (ticks.length < count) reject(new Error(`stream ended after ${ticks.length} ticks`));
    });
  });
}

describe("SubscribeTick", () => {
  let svc;
  let baseline;
  before(async () => {
    svc = await startService();
    baseline = await idleThreads(svc.pid);
  });
  after(async () => {
    await svc?.stop();
  });

  const framings = [
    ["binary", connectTicks],
    ["text", textTicks],
  ];
  for (const [framing, readTicks] of framings) {
    test(`${framing} framing: ticks a second apart, ended by the client`, async () => {
      const ticks = await readTicks(svc.baseUrl, TICKS);
      checkTicks(ticks);

      // The call's thread goes away with the call.
      const threads = await settleThreads(svc.pid, baseline);
      assert.ok(threads <= baseline, `threads ${threads}, idle ${baseline}`);

      // And the service takes the next call.
      const again = await readTicks(svc.baseUrl, 1);
      assert.equal(again.length, 1);
      assert.equal(svc.exited(), null, svc.output());
    });
  }

  test("two streams at once tick independently", async () => {
    const [a, b] = await Promise.all([connectTicks(svc.baseUrl, 2), textTicks(svc.baseUrl, 2)]);
    for (const ticks of [a, b]) {
      assert.equal(ticks[1].ts, ticks[0].ts + 1n);
    }
    const threads = await settleThreads(svc.pid, baseline);
    assert.ok(threads <= baseline, `threads ${threads}, idle ${baseline}`);
  });
});

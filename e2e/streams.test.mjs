// The two task streams under load and misuse: Include's live progress on a
// large tree and a client that leaves in the middle; Include of nothing and
// of missing paths; a second CompressProgress subscriber taking over; a
// subscriber that stops reading while compressions go on.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { grpcWebFrame, httpRequest, scratchDir, sleep, startService } from "./lib/service.mjs";
import { copyFixtures, fixturesDir, framings, Status, subscribed, waitFor } from "./lib/tasks.mjs";

const [binary, text] = framings;

// A tree of `folders` x `perFolder` empty .jpg files (the scan goes by name).
function bigTree(folders, perFolder) {
  const root = scratchDir("imgsvc-e2e-tree-");
  for (let d = 0; d < folders; d++) {
    const dir = path.join(root, `d${String(d).padStart(3, "0")}`);
    mkdirSync(dir);
    for (let i = 0; i < perFolder; i++) writeFileSync(path.join(dir, `i${i}.jpg`), "");
  }
  return root;
}

function checkProgress(messages, found, fresh) {
  const last = messages.at(-1).m;
  assert.equal(last.done, true);
  assert.equal(last.included, BigInt(fresh));
  assert.equal(last.images.length, fresh);
  let count = 0n;
  for (const { m } of messages.slice(0, -1)) {
    assert.equal(m.done, false);
    assert.equal(m.images.length, 0);
    assert.ok(m.included >= count, `included went down: ${m.included} < ${count}`);
    assert.ok(m.included <= BigInt(found));
    // Nothing found yet (the scan may wait for another one to end): no name.
    assert.match(m.sampleName, m.included === 0n ? /^$/ : /^i\d+\.jpg$/);
    count = m.included;
  }
  for (let i = 1; i < messages.length - 1; i++) {
    assert.ok(messages[i].at - messages[i - 1].at >= 25, `progress ${i} came ${messages[i].at - messages[i - 1].at} ms after the one before`);
  }
}

describe("task streams", () => {
  let svc;
  before(async () => {
    svc = await startService();
  });
  after(async () => {
    await svc?.stop();
  });

  test("Include of a large tree reports live progress, in both framings", async () => {
    const FOLDERS = 60;
    const PER = 1000;
    for (const f of framings) {
      const root = bigTree(FOLDERS, PER);
      const messages = await f.include(svc.baseUrl, [root]);
      assert.ok(messages.length >= 2, `${f.name}: ${messages.length} messages, no progress`);
      checkProgress(messages, FOLDERS * PER, FOLDERS * PER);
      const paths = messages.at(-1).m.images.map((i) => i.path);
      assert.deepEqual(paths, [...paths].sort(), "new tasks in path order");

      // Again: everything is registered; progress still counts the images.
      const again = await f.include(svc.baseUrl, [root]);
      checkProgress(again, FOLDERS * PER, 0);
    }
  });

  test("a client that leaves in the middle of an Include: the scan runs on", async () => {
    const FOLDERS = 60;
    const PER = 1000;
    const root = bigTree(FOLDERS, PER);
    const abort = new AbortController();
    let seen = 0;
    await assert.rejects(
      binary.include(svc.baseUrl, [root], {
        signal: abort.signal,
        onMessage: () => {
          if (++seen === 1) abort.abort();
        },
      }),
    );
    assert.equal(seen, 1, "left after the first progress message");
    // The scan runs on and registers the whole tree: its last task (ids go
    // in path order, after the two trees of the test before) appears. Another
    // Include started meanwhile would walk beside it and race it to the
    // registry, so the next one waits for that first.
    const lastId = 3 * FOLDERS * PER;
    const deadline = Date.now() + 60000;
    let last;
    while ((last = await httpRequest(svc.port, { path: `/image/${lastId}/original` })).status === 404) {
      assert.ok(Date.now() < deadline, `task ${lastId} never appeared`);
      await sleep(50);
    }
    assert.equal(last.status, 200);
    const messages = await text.include(svc.baseUrl, [root]);
    checkProgress(messages, FOLDERS * PER, 0);
    assert.equal((await httpRequest(svc.port, { path: "/info" })).status, 200);
  });

  test("Include of nothing, of missing paths and of a non-UTF-8 name", async () => {
    const odd = scratchDir("imgsvc-e2e-odd-");
    const badName = Buffer.concat([Buffer.from(odd + "/bad"), Buffer.from([0xff, 0xfe]), Buffer.from(".jpg")]);
    writeFileSync(badName, readFileSync(path.join(fixturesDir, "tiny_canon_40d_100x68.jpg")));
    for (const f of framings) {
      for (const [paths, included] of [
        [[], 0n],
        [["/nonexistent/imgsvc-e2e"], 0n],
        [["/nonexistent/a.jpg", "", "/nonexistent/b"], 0n],
      ]) {
        const messages = await f.include(svc.baseUrl, paths);
        assert.equal(messages.length, 1, `${f.name} ${JSON.stringify(paths)}`);
        const { m } = messages[0];
        assert.equal(m.done, true);
        assert.equal(m.included, included);
        assert.equal(m.sampleName, "");
        assert.deepEqual(m.images, []);
      }
    }
    // The undecodable bytes reach the client as "?", so the message decodes.
    const messages = await binary.include(svc.baseUrl, [odd]);
    const last = messages.at(-1).m;
    assert.equal(last.included, 1n);
    assert.equal(last.images[0].path, odd + "/bad??.jpg");
    assert.equal(last.sampleName, "bad??.jpg");
    // And the task works on the real file.
    const sub = await subscribed(text, svc.baseUrl);
    await binary.compress(svc.baseUrl, [last.images[0].id]);
    await sub.settled([last.images[0].id]);
    assert.equal(sub.of(last.images[0].id)[1].status, Status.SUCCESS, sub.of(last.images[0].id)[1].error);
    assert.ok(statSync(badName).size < last.images[0].originalSize);
    sub.close();
  });

  test("a second subscriber takes over; the first stays open and silent, and its end leaves the second in place", async () => {
    const dir = copyFixtures(["tiny_canon_40d_100x68.jpg", "palette_256x256_trns_gama_srgb.png", "still_500x375_photo.gif"]);
    const { m } = (await binary.include(svc.baseUrl, [dir])).at(-1);
    const [a, b, c] = m.images.map((i) => i.id);

    const first = await subscribed(binary, svc.baseUrl);
    const second = await subscribed(text, svc.baseUrl);
    await binary.compress(svc.baseUrl, [a]);
    await second.settled([a]);
    assert.equal(second.of(a)[1].status, Status.SUCCESS);
    assert.deepEqual(first.events, []);
    assert.equal(first.endCode, null, "the first call is still open");

    first.close();
    await first.ended;
    await sleep(300);
    await text.compress(svc.baseUrl, [b]);
    await second.settled([b]);
    assert.deepEqual(first.events, []);

    // A third, in the other framing, takes over from the second.
    const third = await subscribed(binary, svc.baseUrl);
    await binary.compress(svc.baseUrl, [c]);
    await third.settled([c]);
    assert.equal(second.of(c).length, 0);
    second.close();
    third.close();
  });

  test("a subscriber that stops reading does not hold up compressions", async () => {
    // A raw gRPC-Web call whose response is never read.
    const stuck = http.request({
      host: "127.0.0.1",
      port: svc.port,
      method: "POST",
      path: "/Service/CompressProgress",
      headers: { "Content-Type": "application/grpc-web+proto" },
      agent: false,
    });
    const headed = new Promise((resolve) => stuck.on("response", (res) => resolve(res)));
    stuck.on("error", () => {});
    stuck.end(grpcWebFrame(new Uint8Array(0)));
    (await headed).pause();
    await sleep(100);

    const dirs = [copyFixtures(), copyFixtures(), copyFixtures()];
    const tasks = [];
    for (const dir of dirs) tasks.push(...(await binary.include(svc.baseUrl, [dir])).at(-1).m.images);
    await binary.compress(svc.baseUrl, tasks.map((t) => t.id));
    // Every image gets compressed: its file shrinks.
    const size = (p) => {
      try {
        return BigInt(statSync(p).size);
      } catch {
        return -1n;
      }
    };
    await waitFor(
      () => tasks.every((t) => size(t.path) > 0n && size(t.path) < t.originalSize),
      "every compression to finish",
      90000,
    );

    // A new subscriber takes over and gets events at once.
    const sub = await subscribed(text, svc.baseUrl);
    await binary.compress(svc.baseUrl, [tasks[0].id]);
    await sub.settled([tasks[0].id]);
    assert.equal(sub.of(tasks[0].id)[1].error, "ALREADY_COMPRESSED");
    sub.close();
    stuck.destroy();
    assert.equal((await httpRequest(svc.port, { path: "/info" })).status, 200);
    assert.equal(svc.exited(), null);
  });
});

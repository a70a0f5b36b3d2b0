// Unary calls through both gRPC-Web framings: a path that names no method
// answers status 12. (The methods themselves: tasks.test.mjs and
// compress_sync.test.mjs.)
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { Code, ConnectError } from "@connectrpc/connect";

import { connectTransport, create, pb, startService, StatusCode, textClient } from "./lib/service.mjs";

describe("unary calls", () => {
  let svc;
  before(async () => {
    svc = await startService();
  });
  after(async () => {
    await svc?.stop();
  });

  test("a path that names no method answers status 12 in both framings", async () => {
    const missing = { ...pb.Service.method.compress, name: "NoSuchMethod", localName: "noSuchMethod" };
    await assert.rejects(
      connectTransport(svc.baseUrl).unary(missing, undefined, undefined, undefined, create(pb.CompressRequestSchema)),
      (err) => {
        assert.ok(err instanceof ConnectError, String(err));
        assert.equal(err.code, Code.Unimplemented, err.message);
        return true;
      },
    );
    await assert.rejects(
      textClient(svc.baseUrl).unary("NoSuchMethod", pb.EmptyRequestSchema, pb.EmptyRequestSchema, create(pb.EmptyRequestSchema)),
      (err) => {
        assert.equal(err.code, StatusCode.UNIMPLEMENTED, err.message);
        return true;
      },
    );
  });

  test("the service stays up after the calls", async () => {
    assert.equal(svc.exited(), null, svc.output());
  });
});

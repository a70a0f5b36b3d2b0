// Unary calls through both gRPC-Web framings: methods that are not built yet
// and paths that name no method both answer status 12.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { Code, ConnectError } from "@connectrpc/connect";

import { connectClient, connectTransport, create, pb, startService, StatusCode, textClient } from "./lib/service.mjs";

const unimplemented = [
  ["compress", "Compress", pb.CompressRequestSchema, pb.SuccessResponseSchema, { ids: [3n, 4n] }],
  ["restore", "Restore", pb.IdsRequestSchema, pb.SuccessResponseSchema, { ids: [3n] }],
  ["remove", "Remove", pb.IdsRequestSchema, pb.SuccessResponseSchema, {}],
];

describe("unary calls", () => {
  let svc;
  before(async () => {
    svc = await startService();
  });
  after(async () => {
    await svc?.stop();
  });

  test("binary framing: unimplemented methods answer Unimplemented", async () => {
    const client = connectClient(svc.baseUrl);
    for (const [local, name, input, , fields] of unimplemented) {
      await assert.rejects(client[local](create(input, fields)), (err) => {
        assert.ok(err instanceof ConnectError, `${name}: ${err}`);
        assert.equal(err.code, Code.Unimplemented, `${name}: ${err.message}`);
        return true;
      });
    }
  });

  test("text framing: unimplemented methods answer UNIMPLEMENTED", async () => {
    const client = textClient(svc.baseUrl);
    for (const [, name, input, output, fields] of unimplemented) {
      await assert.rejects(client.unary(name, input, output, create(input, fields)), (err) => {
        assert.equal(err.code, StatusCode.UNIMPLEMENTED, `${name}: ${err.message}`);
        return true;
      });
    }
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

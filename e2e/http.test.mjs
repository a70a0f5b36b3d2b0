// Plain HTTP next to the bridge: the liveness route, what a gRPC-Web answer
// carries for cross-origin callers, and the preflight that is not answered.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { create, grpcWebFrame, httpRequest, parseGrpcWebBody, pb, startService } from "./lib/service.mjs";
import { toBinary } from "@bufbuild/protobuf";

describe("service host over HTTP", () => {
  let svc;
  before(async () => {
    svc = await startService();
  });
  after(async () => {
    await svc?.stop();
  });

  test("GET /info answers the ack object", async () => {
    const res = await httpRequest(svc.port, { path: "/info" });
    assert.equal(res.status, 200);
    assert.equal(res.headers["content-type"], "application/json; charset=utf-8");
    assert.equal(res.body.toString(), '{"ack":true}');
    // Every answer is dated and may not be read as another type.
    assert.equal(res.headers["x-content-type-options"], "nosniff");
    assert.ok(Math.abs(Date.parse(res.headers["date"]) - Date.now()) < 60_000, res.headers["date"]);
  });

  // Status from the trailer frame, or from the headers of a trailers-only
  // answer.
  function grpcStatus(res) {
    const { trailer } = parseGrpcWebBody(res.body);
    return {
      code: trailer?.["grpc-status"] ?? res.headers["grpc-status"],
      message: decodeURIComponent(trailer?.["grpc-message"] ?? res.headers["grpc-message"] ?? ""),
    };
  }

  function grpcWebPost(path, body) {
    return httpRequest(svc.port, {
      method: "POST",
      path,
      headers: { "content-type": "application/grpc-web+proto", "x-grpc-web": "1", origin: "http://localhost:3000" },
      body,
    });
  }

  test("a gRPC-Web answer carries the two CORS headers", async () => {
    const body = grpcWebFrame(toBinary(pb.IdsRequestSchema, create(pb.IdsRequestSchema, { ids: [1n] })));
    const res = await grpcWebPost("/Service/NoSuchMethod", body);
    assert.equal(res.status, 200);
    assert.match(res.headers["content-type"], /^application\/grpc-web/);
    assert.equal(res.headers["access-control-allow-origin"], "*");
    assert.equal(res.headers["access-control-allow-headers"], "*");
    assert.equal(grpcStatus(res).code, "12");
    assert.equal(res.headers["x-content-type-options"], "nosniff");
  });

  test("a request that does not decode answers status 13", async () => {
    // A varint field whose value is cut off.
    const res = await grpcWebPost("/Service/Restore", grpcWebFrame([0x08]));
    assert.equal(res.status, 200);
    const status = grpcStatus(res);
    assert.equal(status.code, "13");
    assert.match(status.message, /^grpc: error unmarshalling request: /);
    // And the service goes on.
    assert.equal((await httpRequest(svc.port, { path: "/info" })).status, 200);
  });

  test("a CORS preflight to a method path is a plain 404", async () => {
    const res = await httpRequest(svc.port, {
      method: "OPTIONS",
      path: "/Service/Compress",
      headers: {
        origin: "http://localhost:3000",
        "access-control-request-method": "POST",
        "access-control-request-headers": "content-type,x-grpc-web",
      },
    });
    assert.equal(res.status, 404);
    assert.equal(res.body.toString(), "404 page not found");
    const cors = Object.keys(res.headers).filter((h) => h.startsWith("access-control-"));
    assert.deepEqual(cors, []);
  });
});

// The method table of the service: every method of `Service` in rpc.proto,
// registered by its HTTP path with its request and response prototypes and
// its handler.
#ifndef RPC_RPC_SERVICE_H_
#define RPC_RPC_SERVICE_H_

#include "web/grpc_service.h"

namespace rpc {

// Registers all seven methods ("/Service/Compress", ...) on `service`. Call
// once, before the listener starts.
void RegisterService(web::GrpcService& service);

}  // namespace rpc

#endif  // RPC_RPC_SERVICE_H_

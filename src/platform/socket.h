// The calls the HTTP listener makes on a connection's socket itself, beside
// Asio: the blocking sends and receives of a serving thread, a look for
// bytes that have arrived, and learning that the client hung up. Exactly one
// of socket_posix.cc and socket_win32.cc is compiled (chosen in CMake).
//
// Failures carry the system's error number (errno on POSIX,
// WSAGetLastError() on Windows): the numbers boost::system's
// system_category and Asio's errors use on that platform. No call raises
// SIGPIPE; interrupted calls are retried inside.
//
// Thread safety: each call acts on the one socket it is given. A serving
// thread's send may run while another thread waits for the same socket's
// hang-up, as the system allows.
#ifndef PLATFORM_SOCKET_H_
#define PLATFORM_SOCKET_H_

#include <chrono>
#include <string>
#include <cstddef>
#include <cstdint>

namespace platform {

// A socket as the system names it: a descriptor on POSIX, a SOCKET on
// Windows (the type of Asio's native_handle() there, never an int).
#if defined(_WIN32)
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

// The result of one send or receive.
struct SocketIo {
  enum class Outcome {
    kDone,        // `bytes` moved (at least 1)
    kPeerClosed,  // receive only: the peer has closed its sending side
    kWouldBlock,  // nothing received (or nothing taken to send) within the
                  // wait
    kFailed,      // `error` says why
  };
  Outcome outcome = Outcome::kDone;
  size_t bytes = 0;
  int error = 0;
};

// One piece of a gathered send.
struct SendPiece {
  const void* data;
  size_t size;
};
// Most pieces one SendSome takes.
inline constexpr size_t kMaxSendPieces = 16;

// Sends what it can of up to kMaxSendPieces pieces (in order) with one
// call, without blocking in the send itself. When the system takes nothing
// at once it waits up to `wait` for room (zero: not at all) and tries once
// more; kWouldBlock when there was none. A shutdown of the socket ends the
// wait (the send then fails).
SocketIo SendSome(NativeSocket socket, const SendPiece* pieces, size_t count,
                  std::chrono::milliseconds wait);

// Receives up to `size` bytes. `wait` zero never waits. Otherwise the call
// waits at most `wait` for the first byte, and `wait` must be the time
// given to SetReceiveTimeout for this socket: on POSIX the socket's own
// receive time-out does the waiting, so that a receive costs one call.
SocketIo ReceiveSome(NativeSocket socket, void* buffer, size_t size,
                     std::chrono::milliseconds wait);

// How long a blocking receive on `socket` waits for its first byte.
void SetReceiveTimeout(NativeSocket socket, std::chrono::milliseconds timeout);

// Readies a socket for a serving thread's ReceiveSome and SendSome, once
// the reactor has let go of it (`left_reactor`) or failed to. POSIX:
// blocking mode when it left, so that a receive waits in the socket's own
// time-out (sends never block: they pass MSG_DONTWAIT); one the reactor
// still holds stays non-blocking, as the reactor needs it. Windows:
// non-blocking mode either way (waits are WSAPoll's; the reactor's
// overlapped operations do not mind).
void PrepareForServingThread(NativeSocket socket, bool left_reactor);

// True when a receive would not block: bytes have arrived, or the client's
// end, or an error is waiting. Does not wait.
bool IsReadable(NativeSocket socket);

// True when a send would take some bytes now (or fail at once). Does not
// wait.
bool IsWritable(NativeSocket socket);

// Waits up to `wait` for the peer to hang up (its FIN or a reset), without
// reading: bytes a client sends early stay for the next request. True when
// it has (a client that only half-closes its sending side counts).
bool PeerHungUp(NativeSocket socket, std::chrono::milliseconds wait);

// Shuts both directions down: waiting reads end, later writes fail. The
// socket stays open.
void ShutdownBoth(NativeSocket socket);

// The system's text for a socket error number (errno, WSAGetLastError()),
// as a failed listen reports it: "Address already in use" on POSIX, the
// system's own message on Windows; where the system has none for a Winsock
// code (Wine), Windows's words from a table of our own for the codes a
// listener or a connection meets, and "error <code>" for others.
std::string SocketErrorText(int code);

// Closes a socket that no Asio object owns.
void CloseSocket(NativeSocket socket);

// Readies a listening socket, before it is bound, to take its port again at
// once after a restart; 0, or the system's error number. POSIX:
// SO_REUSEADDR, so connections of an earlier run still in TIME_WAIT do not
// block the bind. Windows binds over TIME_WAIT anyway, and there
// SO_REUSEADDR would let a socket bind a port another one is listening on;
// it sets SO_EXCLUSIVEADDRUSE instead, so that a port in use is refused.
int AllowListenerRebind(NativeSocket socket);

// True for an accept failure (beyond the ones Asio names portably) that
// passes by itself: POSIX ENFILE and EPROTO; Windows's reset of a
// connection before it was taken.
bool IsTransientAcceptError(int error);

}  // namespace platform

#endif  // PLATFORM_SOCKET_H_

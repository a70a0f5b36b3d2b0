#include "platform/win32_util.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <string>
#include <thread>

#include "platform/socket.h"

// Every socket handed to these functions was made by Asio, which has
// started Winsock (WSAStartup) for the process.

namespace platform {
namespace {

SOCKET Native(NativeSocket socket) { return static_cast<SOCKET>(socket); }

// The system's own words for the Winsock codes a listener or a connection
// can meet, for systems whose message table has none of them (Wine):
// without the trailing period, as the system's texts are given.
struct WinsockText {
  int code;
  const char* text;
};
constexpr WinsockText kWinsockTexts[] = {
    {WSAEACCES,
     "An attempt was made to access a socket in a way forbidden by its access "
     "permissions"},
    {WSAEINVAL, "An invalid argument was supplied"},
    {WSAEMFILE, "Too many open sockets"},
    {WSAEWOULDBLOCK,
     "A non-blocking socket operation could not be completed immediately"},
    {WSAEINPROGRESS, "A blocking operation is currently executing"},
    {WSAEALREADY,
     "An operation was attempted on a non-blocking socket that already had an "
     "operation in progress"},
    {WSAENOTSOCK,
     "An operation was attempted on something that is not a socket"},
    {WSAEMSGSIZE,
     "A message sent on a datagram socket was larger than the internal "
     "message buffer or some other network limit, or the buffer used to "
     "receive a datagram into was smaller than the datagram itself"},
    {WSAEAFNOSUPPORT,
     "An address incompatible with the requested protocol was used"},
    {WSAEADDRINUSE,
     "Only one usage of each socket address (protocol/network address/port) "
     "is normally permitted"},
    {WSAEADDRNOTAVAIL, "The requested address is not valid in its context"},
    {WSAENETDOWN, "A socket operation encountered a dead network"},
    {WSAENETUNREACH,
     "A socket operation was attempted to an unreachable network"},
    {WSAENETRESET,
     "The connection has been broken due to keep-alive activity detecting a "
     "failure while the operation was in progress"},
    {WSAECONNABORTED,
     "An established connection was aborted by the software in your host "
     "machine"},
    {WSAECONNRESET,
     "An existing connection was forcibly closed by the remote host"},
    {WSAENOBUFS,
     "An operation on a socket could not be performed because the system "
     "lacked sufficient buffer space or because a queue was full"},
    {WSAEISCONN, "A connect request was made on an already connected socket"},
    {WSAENOTCONN,
     "A request to send or receive data was disallowed because the socket is "
     "not connected and (when sending on a datagram socket using a sendto "
     "call) no address was supplied"},
    {WSAESHUTDOWN,
     "A request to send or receive data was disallowed because the socket "
     "had already been shut down in that direction with a previous shutdown "
     "call"},
    {WSAETIMEDOUT,
     "A connection attempt failed because the connected party did not "
     "properly respond after a period of time, or established connection "
     "failed because connected host has failed to respond"},
    {WSAECONNREFUSED,
     "No connection could be made because the target machine actively "
     "refused it"},
    {WSAEHOSTDOWN,
     "A socket operation failed because the destination host was down"},
    {WSAEHOSTUNREACH,
     "A socket operation was attempted to an unreachable host"},
    {WSASYSNOTREADY,
     "WSAStartup cannot function at this time because the underlying system "
     "it uses to provide network services is currently unavailable"},
    {WSAVERNOTSUPPORTED,
     "The Windows Sockets version requested is not supported"},
    {WSANOTINITIALISED,
     "Either the application has not called WSAStartup, or WSAStartup "
     "failed"},
};

int Milliseconds(std::chrono::milliseconds wait) {
  return static_cast<int>(
      std::clamp<int64_t>(wait.count(), 0, std::numeric_limits<int>::max()));
}

// WSAPoll on one socket for `events`; the revents, 0 on time-out, -1 on
// failure (WSAGetLastError says why).
int PollOne(NativeSocket socket, short events, int timeout_ms) {
  WSAPOLLFD p{};
  p.fd = Native(socket);
  p.events = events;
  const int r = ::WSAPoll(&p, 1, timeout_ms);
  if (r < 0) return -1;
  return r == 0 ? 0 : p.revents;
}

}  // namespace

SocketIo SendSome(NativeSocket socket, const SendPiece* pieces, size_t count,
                  std::chrono::milliseconds wait) {
  WSABUF buffers[kMaxSendPieces];
  if (count > kMaxSendPieces) count = kMaxSendPieces;
  for (size_t i = 0; i < count; ++i) {
    // A piece over 4 GiB goes in part; the caller sends the rest.
    buffers[i].len = static_cast<ULONG>(
        std::min<size_t>(pieces[i].size, std::numeric_limits<ULONG>::max()));
    buffers[i].buf = static_cast<CHAR*>(const_cast<void*>(pieces[i].data));
  }
  bool waited = false;
  while (true) {
    // The socket is in non-blocking mode (PrepareForServingThread).
    DWORD sent = 0;
    if (::WSASend(Native(socket), buffers, static_cast<DWORD>(count), &sent, 0,
                  nullptr, nullptr) == 0) {
      return {SocketIo::Outcome::kDone, sent, 0};
    }
    const int error = ::WSAGetLastError();
    if (error == WSAEINTR) continue;
    if (error != WSAEWOULDBLOCK) return {SocketIo::Outcome::kFailed, 0, error};
    if (waited || wait.count() <= 0) {
      return {SocketIo::Outcome::kWouldBlock, 0, 0};
    }
    const int r = PollOne(socket, POLLWRNORM, Milliseconds(wait));
    if (r <= 0) return {SocketIo::Outcome::kWouldBlock, 0, 0};
    waited = true;
  }
}

SocketIo ReceiveSome(NativeSocket socket, void* buffer, size_t size,
                     std::chrono::milliseconds wait) {
  // The wait is WSAPoll's rather than the receive time-out's: a blocking
  // receive that times out leaves a Windows socket in an undefined state.
  // A receive follows only once bytes (or the end) have arrived, so it
  // never blocks.
  const int ready = PollOne(socket, POLLRDNORM, Milliseconds(wait));
  if (ready < 0) return {SocketIo::Outcome::kFailed, 0, ::WSAGetLastError()};
  if (ready == 0) return {SocketIo::Outcome::kWouldBlock, 0, 0};
  const int len =
      static_cast<int>(std::min<size_t>(size, std::numeric_limits<int>::max()));
  while (true) {
    const int n = ::recv(Native(socket), static_cast<char*>(buffer), len, 0);
    if (n > 0) return {SocketIo::Outcome::kDone, static_cast<size_t>(n), 0};
    if (n == 0) return {SocketIo::Outcome::kPeerClosed, 0, 0};
    const int error = ::WSAGetLastError();
    if (error == WSAEINTR) continue;
    if (error == WSAEWOULDBLOCK) return {SocketIo::Outcome::kWouldBlock, 0, 0};
    return {SocketIo::Outcome::kFailed, 0, error};
  }
}

void SetReceiveTimeout(NativeSocket socket, std::chrono::milliseconds timeout) {
  // A DWORD of milliseconds. ReceiveSome waits in WSAPoll, so this only
  // bounds a receive that would block regardless.
  const DWORD ms = static_cast<DWORD>(Milliseconds(timeout));
  ::setsockopt(Native(socket), SOL_SOCKET, SO_RCVTIMEO,
               reinterpret_cast<const char*>(&ms), sizeof ms);
}

void PrepareForServingThread(NativeSocket socket, bool) {
  // Sends must not block (a blocking send on Windows waits until all of it
  // is taken); receives wait in WSAPoll either way.
  u_long on = 1;
  ::ioctlsocket(Native(socket), FIONBIO, &on);
}

bool IsReadable(NativeSocket socket) {
  return PollOne(socket, POLLRDNORM, 0) > 0;
}

bool IsWritable(NativeSocket socket) {
  return PollOne(socket, POLLWRNORM, 0) > 0;
}

bool PeerHungUp(NativeSocket socket, std::chrono::milliseconds wait) {
  // WSAPoll has no POLLRDHUP: arrived bytes end its wait as the FIN does.
  // A peek tells them apart; with bytes waiting that are not ours to read,
  // the rest of the wait is slept, and only a hang-up that WSAPoll reports
  // as such (POLLHUP) is seen.
  // Nor does it show a socket that this side has shut down (the listener
  // stopping); a zero-byte send fails on one at once (WSAESHUTDOWN), and
  // sends nothing on any other.
  if (::send(Native(socket), "", 0, 0) != 0 &&
      ::WSAGetLastError() != WSAEWOULDBLOCK) {
    return true;
  }
  const auto until = std::chrono::steady_clock::now() + wait;
  const int revents = PollOne(socket, POLLRDNORM, Milliseconds(wait));
  if (revents < 0) return true;  // not a usable socket any more
  if (revents == 0) return false;
  if (revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
  char byte;
  const int n = ::recv(Native(socket), &byte, 1, MSG_PEEK);
  if (n == 0) return true;
  if (n < 0 && ::WSAGetLastError() != WSAEWOULDBLOCK) return true;
  std::this_thread::sleep_until(until);
  const int again = PollOne(socket, POLLRDNORM, 0);
  return again < 0 || (again & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void ShutdownBoth(NativeSocket socket) { ::shutdown(Native(socket), SD_BOTH); }

void CloseSocket(NativeSocket socket) { ::closesocket(Native(socket)); }

int AllowListenerRebind(NativeSocket socket) {
  const BOOL on = TRUE;
  return ::setsockopt(Native(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                      reinterpret_cast<const char*>(&on), sizeof on) == 0
             ? 0
             : ::WSAGetLastError();
}

bool IsTransientAcceptError(int error) {
  // A client that reset its connection before it was taken.
  return error == WSAECONNRESET || error == ERROR_NETNAME_DELETED;
}

std::string SocketErrorText(int code) {
  const auto unsignedCode = static_cast<DWORD>(code);
  if (std::string text = win32::SystemErrorText(unsignedCode); !text.empty()) {
    return text;
  }
  const auto known =
      std::find_if(std::begin(kWinsockTexts), std::end(kWinsockTexts),
                   [code](const WinsockText& t) { return t.code == code; });
  if (known != std::end(kWinsockTexts)) return known->text;
  return win32::ErrorText(unsignedCode);
}

}  // namespace platform

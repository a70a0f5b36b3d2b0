#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/socket.h"

namespace platform {

SocketIo SendSome(NativeSocket socket, const SendPiece* pieces, size_t count,
                  std::chrono::milliseconds wait) {
  iovec vectors[kMaxSendPieces];
  if (count > kMaxSendPieces) count = kMaxSendPieces;
  for (size_t i = 0; i < count; ++i) {
    vectors[i] = {const_cast<void*>(pieces[i].data), pieces[i].size};
  }
  msghdr message{};
  message.msg_iov = vectors;
  message.msg_iovlen = count;
  bool waited = false;
  while (true) {
    const ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return {SocketIo::Outcome::kDone, static_cast<size_t>(n), 0};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return {SocketIo::Outcome::kFailed, 0, errno};
    }
    if (waited || wait.count() <= 0) {
      return {SocketIo::Outcome::kWouldBlock, 0, 0};
    }
    pollfd p{socket, POLLOUT, 0};
    const int timeout = static_cast<int>(std::min<int64_t>(
        wait.count(), std::numeric_limits<int>::max()));
    const int r = ::poll(&p, 1, timeout);
    if (r < 0 && errno == EINTR) continue;  // waits again, in full
    if (r <= 0) return {SocketIo::Outcome::kWouldBlock, 0, 0};
    waited = true;
  }
}

SocketIo ReceiveSome(NativeSocket socket, void* buffer, size_t size,
                     std::chrono::milliseconds wait) {
  // A positive wait is the socket's receive time-out (SO_RCVTIMEO).
  const int flags = wait.count() > 0 ? 0 : MSG_DONTWAIT;
  while (true) {
    const ssize_t n = ::recv(socket, buffer, size, flags);
    if (n > 0) return {SocketIo::Outcome::kDone, static_cast<size_t>(n), 0};
    if (n == 0) return {SocketIo::Outcome::kPeerClosed, 0, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return {SocketIo::Outcome::kWouldBlock, 0, 0};
    }
    return {SocketIo::Outcome::kFailed, 0, errno};
  }
}

void SetReceiveTimeout(NativeSocket socket, std::chrono::milliseconds timeout) {
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  const timeval value{static_cast<time_t>(us / 1000000),
                      static_cast<suseconds_t>(us % 1000000)};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}

void PrepareForServingThread(NativeSocket socket, bool left_reactor) {
  if (!left_reactor) return;
  int off = 0;
  ::ioctl(socket, FIONBIO, &off);
}

bool IsReadable(NativeSocket socket) {
  pollfd p{socket, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

bool IsWritable(NativeSocket socket) {
  pollfd p{socket, POLLOUT, 0};
  return ::poll(&p, 1, 0) > 0;
}

bool PeerHungUp(NativeSocket socket, std::chrono::milliseconds wait) {
  // POLLRDHUP alone: arrived bytes do not end the wait, the peer's FIN does.
  pollfd p{socket, POLLRDHUP, 0};
  const int r = ::poll(&p, 1, static_cast<int>(wait.count()));
  return r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

void ShutdownBoth(NativeSocket socket) { ::shutdown(socket, SHUT_RDWR); }

void CloseSocket(NativeSocket socket) { ::close(socket); }

int AllowListenerRebind(NativeSocket socket) {
  const int on = 1;
  return ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0
             ? 0
             : errno;
}

bool IsTransientAcceptError(int error) {
  return error == ENFILE || error == EPROTO;
}

std::string SocketErrorText(int code) { return std::strerror(code); }

}  // namespace platform

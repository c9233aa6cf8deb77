#pragma once
// Accepting connections until the listening socket closes. An accept that
// fails for want of descriptors or memory is followed by a pause (retrying
// at once would only spin): 5ms, doubling up to 1s, none again after a
// success. Includes Boost.Asio: keep it out of widely included headers.

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace vorl::net {

// The accept failures that a pause may cure: descriptors or memory ran out.
bool outOfResources(const boost::system::error_code& ec);

// `Socket` is what a connection is accepted into, of any executor.
template <class Socket>
class AcceptLoop : public std::enable_shared_from_this<AcceptLoop<Socket>> {
 public:
  using Pause = std::chrono::milliseconds;

  struct Hooks {
    std::function<Socket()> socket;  // the socket for the next connection
    std::function<void(Socket)> accepted;
    // After a failed accept; false ends the loop. `pause` is the wait before
    // the next accept when the failure was for want of resources, else zero.
    std::function<bool(const boost::system::error_code&, Pause pause)> failed;
    // Asked before each accept when set: true waits a moment first, as while
    // connections are at their limit.
    std::function<bool()> full;
  };

  static constexpr Pause kFullPause{10};

  AcceptLoop(boost::asio::ip::tcp::acceptor acceptor, Hooks hooks)
      : acceptor_(std::move(acceptor)), hooks_(std::move(hooks)), pause_(acceptor_.get_executor()) {}

  void accept() {
    if (hooks_.full && hooks_.full()) return pauseThenAccept(kFullPause);
    peer_.emplace(hooks_.socket());
    acceptor_.async_accept(
        *peer_, [self = this->shared_from_this()](const boost::system::error_code& ec) { self->onAccept(ec); });
  }

  // Closes the listening socket and cancels a pause: the loop ends.
  void close() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    pause_.cancel();
  }

 private:
  void onAccept(const boost::system::error_code& ec) {
    if (!ec) {
      delay_ = Pause::zero();
      Socket socket = std::move(*peer_);
      peer_.reset();
      hooks_.accepted(std::move(socket));
      return accept();
    }
    peer_.reset();
    if (!acceptor_.is_open()) return;
    const bool resources = outOfResources(ec);
    if (resources) delay_ = delay_ == Pause::zero() ? Pause(5) : std::min<Pause>(delay_ * 2, Pause(1000));
    if (!hooks_.failed(ec, resources ? delay_ : Pause::zero())) return;
    if (!resources) return accept();
    pauseThenAccept(delay_);
  }

  void pauseThenAccept(Pause pause) {
    pause_.expires_after(pause);
    pause_.async_wait([self = this->shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->accept();
    });
  }

  boost::asio::ip::tcp::acceptor acceptor_;
  Hooks hooks_;
  boost::asio::steady_timer pause_;
  std::optional<Socket> peer_;
  Pause delay_{0};
};

}  // namespace vorl::net

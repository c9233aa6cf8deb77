#pragma once
// What a TCP service is run with: a listening socket for a "host:port" text,
// the printed form of an endpoint, and one event loop per core, the first of
// which accepts and hands each connection to the loops in turn. Used by the
// relay service, the client's local proxy and the HTTP server. Includes
// Boost.Asio: keep it out of widely included headers.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/context.h"
#include "common/error.h"

namespace vorl::net {

// "host:port" as a listener takes it (common/hostport.h): an empty host is
// every interface, an empty port any free one, a name with both families
// (localhost) listens on its IPv4 address. Errors read "listen tcp ADDR: ...".
Result<boost::asio::ip::tcp::acceptor> openListener(boost::asio::io_context& loop, const std::string& addr);

// "1.2.3.4:80" or "[::1]:80".
std::string endpointText(const boost::asio::ip::tcp::endpoint& ep);

// Called on `loop`'s thread with each accepted connection.
using OnConnection = std::function<void(boost::asio::io_context& loop, boost::asio::ip::tcp::socket socket)>;
// Called on the accepting thread with each connection before it is handed
// on: false closes it there and then (a limit that answers and closes at
// once holds no descriptor while other loops are busy).
using Admit = std::function<bool(boost::asio::ip::tcp::socket& socket)>;

class Loops {
 public:
  Loops();  // one per core
  ~Loops();
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  // The loop to open the listener on.
  boost::asio::io_context& first() { return *loops_.front(); }
  // Accepts on `acceptor` and runs every loop until `ctx` ends; then closes
  // the listener and stops the loops. Accept failures are logged ("accept
  // failed: %v"); running out of descriptors or memory backs off.
  void serve(const Context& ctx, boost::asio::ip::tcp::acceptor acceptor, OnConnection onConnection, Admit admit = {});

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
};

}  // namespace vorl::net

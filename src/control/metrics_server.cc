/*
 * Serves one text over HTTP/1.1 from an io_context that a single background thread runs. start
 * checks the address, opens and binds the listener and queues the first accept before that thread
 * exists. Each accepted socket becomes a Connection, which reads one request head, sends one reply
 * and closes. Connections stay alive through the shared pointers held by their pending handlers,
 * and they refer to the render function and the connection counter inside Impl, so Impl must
 * outlive them. stop ends the loop and joins the thread, which has to happen before Impl goes
 * away.
 */
#include "control/metrics_server.h"

#include <atomic>
#include <boost/asio.hpp>
#include <cstdlib>
#include <utility>

namespace distdpi {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string response(const std::string& status, const std::string& type, const std::string& body,
                     bool head) {
  // Content-Length gives the body's size even when `head` leaves the body out, as HTTP wants for
  // HEAD.
  std::string out = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                    "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n";
  if (!head) out += body;
  return out;
}

// The answer to one request head (the request line and headers, without the blank line).
std::string answer(const std::string& head, const MetricsServer::Render& render) {
  const size_t lineEnd = head.find("\r\n");
  const std::string line = head.substr(0, lineEnd);
  // For "GET /metrics?x=1 HTTP/1.1" s1 is 3 and s2 is 16, so the target is the 12 characters from
  // 4 on, and cutting it at '?' leaves "/metrics". A line with fewer than two spaces leaves s2 at
  // npos, and the test below then stops before the compare.
  const size_t s1 = line.find(' ');
  const size_t s2 = s1 == std::string::npos ? s1 : line.find(' ', s1 + 1);
  if (s2 == std::string::npos || line.compare(s2 + 1, 5, "HTTP/") != 0) {
    return response("400 Bad Request", "text/plain; charset=utf-8", "bad request\n", false);
  }
  const std::string method = line.substr(0, s1);
  std::string target = line.substr(s1 + 1, s2 - s1 - 1);
  target = target.substr(0, target.find('?'));
  const bool headOnly = method == "HEAD";
  if (method != "GET" && !headOnly) {
    return response("405 Method Not Allowed", "text/plain; charset=utf-8", "only GET and HEAD\n",
                    false);
  }
  if (target == "/metrics") {
    // render runs for HEAD as well, since Content-Length needs the real size. What it throws is
    // caught in onRequest.
    return response("200 OK", "text/plain; version=0.0.4; charset=utf-8", render(), headOnly);
  }
  if (target == "/") {
    return response("200 OK", "text/plain; charset=utf-8",
                    "qor-dudi metrics: GET /metrics (Prometheus text format)\n", headOnly);
  }
  return response("404 Not Found", "text/plain; charset=utf-8", "not found\n", headOnly);
}

// One client, from accept to close. The count goes up in the constructor and down in the
// destructor, so a place under kMaxConnections is free again only when the last handler holding
// the object is gone, not already at close().
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, const MetricsServer::Render& render, std::atomic<int>& count,
             std::chrono::milliseconds timeout)
      : socket_(std::move(socket)),
        timeout_(timeout),
        timer_(socket_.get_executor()),
        buffer_(MetricsServer::kMaxRequestBytes),
        render_(render),
        count_(count) {
    ++count_;
  }
  ~Connection() { --count_; }

  void start() {
    // Needs an owning shared_ptr, so this cannot move into the constructor. Each handler's copy
    // keeps the object alive while its operation is pending.
    auto self = shared_from_this();
    // The one deadline covers reading the request and writing the reply, because nothing but
    // close() cancels it.
    timer_.expires_after(timeout_);
    timer_.async_wait([self](const boost::system::error_code& ec) {
      // A cancelled timer arrives here with an error, and the connection is then already closing.
      if (!ec) self->close();
    });
    // n counts the bytes up to and including the blank line. If the buffer fills to its bound
    // without one, the read ends with not_found.
    asio::async_read_until(
        socket_, buffer_, "\r\n\r\n",
        [self](const boost::system::error_code& ec, size_t n) { self->onRequest(ec, n); });
  }

  void close() {
    boost::system::error_code ignored;
    // Cancelling lets go of the timer handler's reference, and closing the socket ends a pending
    // read or write with an error. That handler may call close() again, which does no harm since
    // the socket calls report into `ignored` instead of throwing.
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  void onRequest(const boost::system::error_code& ec, size_t n) {
    if (ec) {
      // Too long (the buffer's bound), cut off, or timed out.
      if (ec == asio::error::not_found) {
        reply_ = response("431 Request Header Fields Too Large", "text/plain; charset=utf-8",
                          "request too large\n", false);
        write();
      } else {
        close();
      }
      return;
    }
    // The buffer may hold more than n bytes, because a read can run past the blank line. The rest
    // is not used.
    std::string head(asio::buffers_begin(buffer_.data()),
                     asio::buffers_begin(buffer_.data()) + static_cast<std::ptrdiff_t>(n));
    // An exception leaving this handler would come out of io.run() on the server's thread and end
    // the process.
    try {
      reply_ = answer(head, render_);
    } catch (const std::exception&) {
      reply_ = response("500 Internal Server Error", "text/plain; charset=utf-8",
                        "metrics unavailable\n", false);
    }
    write();
  }

  void write() {
    auto self = shared_from_this();
    // async_write does not copy the text, so it has to sit in a member that lives until the
    // handler runs.
    asio::async_write(socket_, asio::buffer(reply_),
                      [self](const boost::system::error_code&, size_t) { self->close(); });
  }

  tcp::socket socket_;
  std::chrono::milliseconds timeout_;
  asio::steady_timer timer_;
  asio::streambuf buffer_;
  std::string reply_;
  const MetricsServer::Render& render_;
  std::atomic<int>& count_;
};

}  // namespace

// Writes the outputs only on success.
bool parseMetricsAddress(const std::string& text, std::string* host, unsigned short* port) {
  std::string h;
  std::string p;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return false;
    }
    // For "[::1]:9464" the bracket closes at 4, so the host is the 3 characters from 1 and the
    // port starts at 6.
    h = text.substr(1, close - 1);
    p = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    // A second colon means IPv6 without brackets, where the port could not be told from the
    // address.
    if (colon == std::string::npos || text.find(':') != colon) return false;
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
  }
  // Allowing digits alone shuts out the signs and spaces that strtoul accepts, and five of them
  // give at most 99999, which cannot overflow.
  if (h.empty() || p.empty() || p.size() > 5 ||
      p.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const unsigned long number = std::strtoul(p.c_str(), nullptr, 10);
  if (number > 65535) return false;
  boost::system::error_code ec;
  // Only numeric addresses pass; a host name such as "localhost" is refused, as nothing is
  // resolved.
  asio::ip::make_address(h, ec);
  if (ec) return false;
  *host = h;
  *port = static_cast<unsigned short>(number);
  return true;
}

struct MetricsServer::Impl {
  Impl(Render r, std::chrono::milliseconds timeout)
      : render(std::move(r)), requestTimeout(timeout), acceptor(io) {}

  // Keeps one accept pending: the handler queues the next one, except after the acceptor was
  // closed or the operation aborted. Other errors do not end the listener.
  void accept() {
    acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      } else if (connections.load() >= kMaxConnections) {
        boost::system::error_code ignored;
        socket.close(ignored);
      } else {
        std::make_shared<Connection>(std::move(socket), render, connections, requestTimeout)
            ->start();
      }
      accept();
    });
  }

  // Declared before the io_context: connections still queued in it end when it is destroyed,
  // and they use these.
  Render render;
  std::chrono::milliseconds requestTimeout;
  std::atomic<int> connections{0};
  std::atomic<unsigned short> port{0};
  asio::io_context io;
  // Built on io, so it must be declared after it.
  tcp::acceptor acceptor;
};

MetricsServer::MetricsServer(Render render, std::chrono::milliseconds requestTimeout)
    : impl_(std::make_unique<Impl>(std::move(render), requestTimeout)) {}

MetricsServer::~MetricsServer() { stop(); }

bool MetricsServer::start(const std::string& address, std::string* error) {
  std::string host;
  unsigned short port = 0;
  if (!parseMetricsAddress(address, &host, &port)) {
    *error = "expected HOST:PORT with a numeric address, for example 127.0.0.1:9464";
    return false;
  }
  boost::system::error_code ec;
  // Cannot throw here, since parseMetricsAddress has already accepted the host.
  const tcp::endpoint endpoint(asio::ip::make_address(host), port);
  impl_->acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec keeps the first failure for `error`.
  if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(endpoint, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = ec.message();
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    return false;
  }
  // Read back from the socket because port 0 lets the system choose.
  impl_->port.store(impl_->acceptor.local_endpoint().port());
  // Must come before the thread starts: run() returns at once when nothing is pending.
  impl_->accept();
  thread_ = std::thread([impl = impl_.get()] { impl->io.run(); });
  return true;
}

void MetricsServer::stop() {
  // True if start never succeeded or stop already ran.
  if (!thread_.joinable()) return;
  // Connections still open end with the io_context; their handlers are dropped unrun.
  asio::post(impl_->io, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
  });
  impl_->io.stop();
  thread_.join();
}

unsigned short MetricsServer::port() const { return impl_->port.load(); }

}  // namespace distdpi

#pragma once
// A client that reads a stored file slowly, as a client on a slow link does:
// a small receive buffer and a pause between reads.

#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio.hpp>

namespace tarnwick::testing {

// Writes `bytes` bytes of a repeating pattern to `path`.
inline void write_pattern_file(const std::filesystem::path& path, std::uint64_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1024 * 1024, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
  for (std::uint64_t left = bytes; left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

struct PacedDownload {
  std::string head;              // status line and headers as received
  std::uint64_t body_bytes = 0;  // body bytes received before the end
  bool closed_early = false;     // the connection ended before the body did
};

// GETs `target` and reads the answer at about `bytes_per_second`, after
// waiting `stall` before the first read.
inline PacedDownload paced_download(std::uint16_t port, const std::string& target, std::uint64_t bytes_per_second,
                                    std::chrono::milliseconds stall = std::chrono::milliseconds(0)) {
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.open(asio::ip::tcp::v4());
  socket.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  std::this_thread::sleep_for(stall);

  PacedDownload result;
  std::string pending;
  std::uint64_t expected = 0;
  bool have_head = false;
  constexpr std::size_t slice = 16 * 1024;
  const auto pause = std::chrono::microseconds(1'000'000ull * slice / bytes_per_second);
  char bytes[slice];
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(asio::buffer(bytes), ec);
    if (!have_head) {
      pending.append(bytes, n);
      const auto end = pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        have_head = true;
        result.head = pending.substr(0, end + 4);
        result.body_bytes = pending.size() - end - 4;
        std::string lower = result.head;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto length_at = lower.find("content-length: ");
        if (length_at != std::string::npos) expected = std::stoull(lower.substr(length_at + 16));
      }
    } else {
      result.body_bytes += n;
    }
    if (have_head && result.body_bytes >= expected) return result;
    if (ec) {
      result.closed_early = true;
      return result;
    }
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace tarnwick::testing

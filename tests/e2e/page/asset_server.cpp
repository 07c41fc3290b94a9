// Serves the launcher's pages to the browser tests over plain HTTP on 127.0.0.1, answering every
// request exactly as the window's URI scheme does (the embedded table, the MIME types, the policy
// header with a fresh nonce per page load, 404 for anything else), so the tests see what the
// window shows.
//
//   kavo-page-asset-server
//
// Listens on a free port, prints "port <n>" as its first line and serves until its standard
// input closes, so it never outlives the test that started it.

#include <httplib.h>

#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "window/window_shell_protocol.h"

namespace webview = kavo::window::webview;

int main() {
  httplib::Server server;
  server.Get(".*", [](const httplib::Request& request, httplib::Response& response) {
    // The raw target: the page table does its own percent-decoding and drops query and fragment.
    webview::PageResponse page = webview::page_response(webview::page_uri(request.target));
    response.status = page.status;
    for (const auto& [name, value] : page.headers) response.set_header(name, value);
    // Sent as it is: the library would otherwise compress every answer for the browser (it asks
    // for brotli), which cost more processor time than the rest of a page load.
    auto body = std::make_shared<std::string>(std::move(page.body));
    response.set_content_provider(body->size(), page.mime,
                                  [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                    return sink.write(body->data() + offset, length);
                                  });
  });

  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "kavo-page-asset-server: cannot listen on 127.0.0.1\n";
    return 1;
  }
  std::cout << "port " << port << std::endl;

  std::thread stdin_watch([&server] {
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    server.stop();
  });
  bool listened = server.listen_after_bind();
  server.stop();
  stdin_watch.join();
  return listened ? 0 : 1;
}

/*
 * Runs nginx as a child process on a loopback port chosen at start, with a generated configuration
 * and all its temporary paths inside a private folder, and prepares this process to make web
 * requests. The constructor makes the folder and its www subfolder. Start picks a port, writes
 * nginx.conf, launches nginx and polls the port until it accepts connections. The destructor stops
 * the child and deletes the folder. Url builds addresses on the port chosen by Start, so it is
 * meaningful only after Start.
 */
#include "bench/nginx-fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench/bench-fixture.h"
#include "core/core.h"
#include "core/eventqueue.h"
#include "core/linux/asyncfile.h"
#include "core/meter.h"
#include "core/thread.h"
#include "web/webget.h"

namespace benchnginx {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Binding to port 0 lets the kernel assign an unused port, which getsockname reads back; the probe
// is then closed so nginx can bind that port.
int FreePort() {
  int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  close(probe);
  return ntohs(address.sin_port);
}

// A successful connect means something is listening; Start uses this as its readiness test.
bool PortOpen(int port) {
  int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(port);
  bool open = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(probe);
  return open;
}

}  // namespace

pid_t StartProgram(const std::vector<std::string>& arguments) { return benchfixture::StartQuietly(arguments); }

int RunProgram(const std::vector<std::string>& arguments) { return benchfixture::RunQuietly(arguments); }

Server::Server(const char* folderPattern, int workerConnections, const std::string& httpOptions,
               const std::string& listenOptions, const std::string& serverOptions)
    : workerConnections_(workerConnections),
      httpOptions_(httpOptions),
      listenOptions_(listenOptions),
      serverOptions_(serverOptions) {
  std::string pattern = folderPattern;
  // mkdtemp rewrites the trailing XXXXXX of its pattern in place, so the pattern is copied into a
  // mutable string first.
  folder_ = mkdtemp(pattern.data());
  std::filesystem::create_directories(www());
}

void Server::Start() {
  port_ = FreePort();
  std::ofstream config(folder_ + "/nginx.conf");
  // daemon off and master_process off keep nginx in the single process started here, so the stored
  // pid is the one that receives SIGTERM; every temp path points into the folder.
  config << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << folder_ << "/nginx.pid;\n"
         << "error_log " << folder_ << "/error.log;\nevents { worker_connections " << workerConnections_ << "; }\n"
         << "http {\n  access_log off;\n  sendfile on;\n  keepalive_requests 100000;\n" << httpOptions_
         << "  client_body_temp_path " << folder_ << "/body;\n  proxy_temp_path " << folder_ << "/proxy;\n"
         << "  fastcgi_temp_path " << folder_ << "/fastcgi;\n  uwsgi_temp_path " << folder_ << "/uwsgi;\n"
         << "  scgi_temp_path " << folder_ << "/scgi;\n"
         << "  server { listen 127.0.0.1:" << port_ << listenOptions_ << "; root " << www() << ";\n"
         << serverOptions_ << "  }\n}\n";
  config.close();
  // Running under timeout ends nginx after 900 s even if the destructor never runs.
  nginx_ = StartProgram({"timeout", "900", "/usr/sbin/nginx", "-p", folder_, "-c", folder_ + "/nginx.conf"});
  // 500 attempts of 10 ms give the 5 s limit; if the port never opens, Start returns anyway.
  for (int attempt = 0; attempt < 500 && !PortOpen(port_); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Server::~Server() {
  // nginx_ stays -1 until Start runs, so a server never started gets no signal.
  if (nginx_ > 0) {
    kill(nginx_, SIGTERM);
    waitpid(nginx_, nullptr, 0);
  }
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(folder_, ignored);
}

std::string Server::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

// The whitelist entry is what lets requests reach the loopback servers.
void StartWebClient() {
  Debug_Init(nullptr, "bench", 0);
  Thread_Init();
  EventQueue_Init();
  Meter_Init();
  AsyncFile_Init();
  WebGet_Init();
  WebGet_WhitelistAdd("127.0.0.1");
}

}  // namespace benchnginx

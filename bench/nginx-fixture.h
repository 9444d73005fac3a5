// nginx-light on loopback as the yardstick of the web benchmarks: its own configuration in a
// private folder, serving that folder's "www"; it ends with the fixture (and after 900 s at most).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace benchnginx {

// Starts a program with its output discarded; the child's id, or -1.
pid_t StartProgram(const std::vector<std::string>& arguments);
// Runs a program to its end: its exit status, or -1.
int RunProgram(const std::vector<std::string>& arguments);
// Starts what a web request of this process needs (log, threads, main event queue, meters,
// asynchronous files, the web get policy) and lets requests reach loopback.
void StartWebClient();

class Server {
 public:
  // folderPattern is a mkdtemp pattern; httpOptions and listenOptions go into nginx's http block
  // and listen line, serverOptions (locations) into its server block. Fill www() before calling Start().
  Server(const char* folderPattern, int workerConnections, const std::string& httpOptions,
         const std::string& listenOptions, const std::string& serverOptions = "");
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Starts nginx and waits (5 s at most) until it accepts connections.
  void Start();
  std::string Url(const std::string& path) const;
  const std::string& folder() const { return folder_; }
  std::string www() const { return folder_ + "/www"; }

 private:
  std::string folder_;
  int workerConnections_;
  std::string httpOptions_;
  std::string listenOptions_;
  std::string serverOptions_;
  int port_ = 0;
  pid_t nginx_ = -1;
};

}  // namespace benchnginx

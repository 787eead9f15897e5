/*
 * Runs a Python server as a child process and exchanges everything but its port with it through
 * files in a temporary folder. The constructor writes a first configuration, spawns the child and
 * returns only once the child has printed its port, so url() can be used from then on. serve()
 * updates the route table in memory, and write_config() then puts the whole table on disk. In the
 * other direction, requests() parses the log whose path the child was given at its start.
 */
#include "support/model_server.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "core/json_reader.h"
#include "core/json_writer.h"

extern char** environ;

namespace qv::testing {

namespace {

constexpr const char* kPython = "/usr/bin/python3";

}  // namespace

ModelServer::ModelServer(std::chrono::seconds lifetime) {
  // Comes before the spawn so that routes.json, with an empty "routes" object, exists when the
  // child starts.
  write_config();
  const std::string script = std::string(QV_SOURCE_DIR) + "/tests/support/model_server.py";
  const std::string config = (dir_ / "routes.json").string();
  const std::string log = (dir_ / "requests.jsonl").string();
  const std::string seconds = std::to_string(lifetime.count());

  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, standard output becomes the write end of the pipe; both original descriptors are
  // then surplus and are closed.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  // The pointers refer to the local strings above, which must stay alive and unchanged until
  // posix_spawn returns; the null pointer ends the list.
  std::vector<char*> argv{const_cast<char*>(kPython), const_cast<char*>(script.c_str()),
                          const_cast<char*>(config.c_str()), const_cast<char*>(log.c_str()),
                          const_cast<char*>(seconds.c_str()), nullptr};
  int spawned = posix_spawn(&pid_, kPython, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held this write end, a child that died early would cause no end of file, and
  // the loop below would run until its deadline.
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    throw std::runtime_error("failed to start the model server");
  }

  // The first line of its output is the port.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{out[0], POLLIN, 0};
    // Waits in slices of 100 ms so the deadline is checked again; a timeout and an interrupted
    // poll both just go round once more.
    if (poll(&ready, 1, 100) <= 0) continue;
    char buffer[64];
    ssize_t count = read(out[0], buffer, sizeof buffer);
    // Zero means the child closed its output before finishing the line.
    if (count <= 0) break;
    line.append(buffer, static_cast<std::size_t>(count));
  }
  close(out[0]);
  // atoi stops at the newline, so "49152\n" gives 49152; empty or non-numeric text gives 0, which
  // counts as failure.
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) {
    // The destructor does not run when the constructor throws, so the child is killed and reaped
    // here.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("the model server did not report its port");
  }
}

ModelServer::~ModelServer() {
  if (pid_ > 0) {
    // SIGKILL cannot be caught or ignored, so the wait ends soon; waiting also keeps a zombie from
    // staying behind.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string ModelServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void ModelServer::serve(const std::string& path, const ServedFile& file) {
  routes_[path] = file;
  write_config();
}

void ModelServer::write_config() const {
  JsonWriter out;
  out.begin_object().key("routes").begin_object();
  int index = 0;
  for (const auto& [path, file] : routes_) {
    // Every body is written again on each change of any route while the server
    // may be sending it: written aside and renamed, a body being sent keeps its
    // old whole file instead of being cut short under the download.
    const auto body_file = dir_ / ("body-" + std::to_string(index++));
    const auto staged_body = dir_ / (body_file.filename().string() + ".new");
    write_file(staged_body, file.body);
    std::filesystem::rename(staged_body, body_file);
    out.key(path).begin_object();
    out.field("body_file", body_file.string())
        .field("status", std::int64_t{file.status})
        .field("fail_times", std::int64_t{file.fail_times})
        .field("ranges", file.ranges)
        .field("wrong_ranges", file.wrong_ranges)
        .field("short_by", std::int64_t{file.short_by_bytes})
        .field("cut_times", std::int64_t{file.cut_times})
        .field("extra_bytes", std::int64_t{file.extra_bytes})
        .field("drip_bytes", std::int64_t{file.drip_bytes})
        .field("drip_ms", std::int64_t{file.drip_ms})
        .field("redirects", std::int64_t{file.redirects})
        .field("redirect_to", file.redirect_to);
    // An unset limit leaves its key out, which keeps "no cut" distinct from a cut after 0 bytes.
    if (file.cut_after) out.field("cut_after", *file.cut_after);
    if (file.stall_after) out.field("stall_after", *file.stall_after);
    out.end_object();
  }
  out.end_object().end_object();
  // Written aside and renamed, so the server never reads half a file.
  const auto staged = dir_ / "routes.json.new";
  // By now each body file named in the new text is in place under its final name.
  write_file(staged, out.str());
  std::filesystem::rename(staged, dir_ / "routes.json");
}

// Reads the log from its start on each call, so a line left out because it was incomplete turns up
// in a later call. Without a log file the text is empty and so is the result.
std::vector<SeenRequest> ModelServer::requests() const {
  std::vector<SeenRequest> seen;
  const std::string log = read_file(dir_ / "requests.jsonl");
  std::size_t begin = 0;
  while (begin < log.size()) {
    std::size_t end = log.find('\n', begin);
    if (end == std::string::npos) break;  // a line still being written
    auto parsed = parse_json(std::string_view(log).substr(begin, end - begin));
    begin = end + 1;
    if (!parsed.ok()) continue;
    SeenRequest request;
    if (const JsonValue* path = parsed->find("path")) request.path = path->string_value();
    // A missing or non-string range leaves the optional empty, so a test can tell a request
    // without a range from one with an empty range.
    if (const JsonValue* range = parsed->find("range"); range != nullptr && range->is_string()) {
      request.range = range->string_value();
    }
    if (const JsonValue* agent = parsed->find("userAgent"); agent != nullptr && agent->is_string()) {
      request.user_agent = agent->string_value();
    }
    seen.push_back(std::move(request));
  }
  return seen;
}

std::vector<SeenRequest> ModelServer::requests_for(const std::string& path) const {
  std::vector<SeenRequest> matching;
  // The loop keeps the returned vector alive until it ends, so its entries can be moved out.
  for (auto& request : requests()) {
    if (request.path == path) matching.push_back(std::move(request));
  }
  return matching;
}

}  // namespace qv::testing

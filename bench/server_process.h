// The built server (bench/common/veyra_process.h) with one virtual thing "bench" that has the
// property "level", for the benchmarks that measure one property over loopback. Stop removes its
// directory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/common/veyra_process.h"

#ifndef VEYRA_BINARY_PATH
#error "VEYRA_BINARY_PATH names the server binary"
#endif

namespace veyra::bench {

namespace http = boost::beast::http;

struct ServerProcess : VeyraProcess {
  uint64_t thing = 0;

  bool Start() {
    if (!VeyraProcess::Start(VEYRA_BINARY_PATH)) return false;
    Client c(port);
    std::string answer;
    if (int status =
            c.Call(http::verb::post, "/api/v4/things", token,
                   R"({"name":"bench","@type":"virtual.virtual","title":"Bench"})", &answer);
        status != 201) {
      std::fprintf(stderr, "creating the thing: %d %s\n", status, answer.c_str());
      return false;
    }
    thing = nlohmann::json::parse(answer).at("id");
    return c.Call(http::verb::post, "/api/v4/things/bench/properties", token,
                  R"({"name":"level","type":"float64"})") == 201;
  }

  void Stop() { Remove(); }
};

}  // namespace veyra::bench

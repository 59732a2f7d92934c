#pragma once
// Runs a script with the engine interpreter, an extension module folder on
// its import path, as the service hosts the engine scripts; stdout and
// stderr together.
#include <cstdio>
#include <string>
#include <vector>

namespace velotrasan::testing {

// `text` as one single-quoted shell word.
inline std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// `python -B -s <args...>` with PYTHONPATH=`module_dir`; the exit status
// (as pclose gives it) in *status, -1 when it could not start.
inline std::string run_engine_python(const std::string& python, const std::string& module_dir,
                                     const std::vector<std::string>& args, int* status) {
  std::string command = "PYTHONIOENCODING=utf-8 PYTHONPATH=" + shell_quoted(module_dir) + " " + shell_quoted(python) +
                        " -B -s";
  for (const std::string& arg : args) command += " " + shell_quoted(arg);
  command += " 2>&1";
  std::string output;
  *status = -1;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  *status = pclose(pipe);
  return output;
}

}  // namespace velotrasan::testing

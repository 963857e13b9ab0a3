// Functions, source files and lines for addresses, through LLVM's
// symbolizer, which reads DWARF from ELF and PE files and demangles C++.
#ifndef OTRACE_TOOLS_DESCRIBE_H
#define OTRACE_TOOLS_DESCRIBE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace otrace_tools {

// Where an address is in the source; empty strings and 0 where unknown.
struct SourcePlace {
  std::string function;  // demangled
  std::string file;
  unsigned line = 0;
};

struct Description {
  // The function that holds the address, then each call it was inlined
  // through, innermost first; empty with `error` set when the file could
  // not be read.
  std::vector<SourcePlace> places;
  std::string error;
};

class Describer {
 public:
  Describer();
  Describer(const Describer&) = delete;
  Describer& operator=(const Describer&) = delete;
  ~Describer();

  Description Describe(const std::string& file, std::uint64_t address);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A name demangled as the symbolizer would; unchanged when it is no
// mangled name.
std::string Demangle(const std::string& name);

}  // namespace otrace_tools

#endif

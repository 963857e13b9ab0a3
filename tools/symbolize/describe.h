// Functions, source files and lines for addresses, through LLVM's
// symbolizer, which reads DWARF from ELF and PE files and demangles C++.
#ifndef OTRACE_SYMBOLIZE_DESCRIBE_H
#define OTRACE_SYMBOLIZE_DESCRIBE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace otrace_symbolize {

class Describer {
 public:
  Describer();
  Describer(const Describer&) = delete;
  Describer& operator=(const Describer&) = delete;
  ~Describer();

  // "function at file:line", then "inlined into caller at file:line" for
  // each call the address was inlined through, innermost first.
  std::vector<std::string> Describe(const std::string& file, std::uint64_t address);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace otrace_symbolize

#endif

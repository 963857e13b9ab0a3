#include "describe.h"

#include <llvm/DebugInfo/DIContext.h>
#include <llvm/DebugInfo/Symbolize/Symbolize.h>
#include <llvm/Support/Error.h>

namespace otrace_symbolize {
namespace {

std::string Place(const llvm::DILineInfo& info) {
  // LLVM marks an unknown name with BadString and an unknown line with 0, so a function f in a.cpp
  // without a line reads "f at a.cpp".
  const bool named = info.FunctionName != llvm::DILineInfo::BadString;
  std::string text = named ? info.FunctionName : "??";
  if (info.FileName != llvm::DILineInfo::BadString) {
    text += " at " + info.FileName;
    if (info.Line != 0) text += ":" + std::to_string(info.Line);
  }
  return text;
}

}  // namespace

struct Describer::State {
  llvm::symbolize::LLVMSymbolizer symbolizer;

  static llvm::symbolize::LLVMSymbolizer::Options Options() {
    llvm::symbolize::LLVMSymbolizer::Options options;
    options.Demangle = true;
    options.PathStyle = llvm::DILineInfoSpecifier::FileLineInfoKind::AbsoluteFilePath;
    // Linkage names carry the parameter types, so overloads stay apart once demangled.
    options.PrintFunctions = llvm::DILineInfoSpecifier::FunctionNameKind::LinkageName;
    return options;
  }
  State() : symbolizer(Options()) {}
};

Describer::Describer() : state_(std::make_unique<State>()) {}
// Defined here because unique_ptr needs the complete State to delete it.
Describer::~Describer() = default;

std::vector<std::string> Describer::Describe(const std::string& file, std::uint64_t address) {
  auto inlining = state_->symbolizer.symbolizeInlinedCode(
      file, {address, llvm::object::SectionedAddress::UndefSection});
  if (!inlining) {
    return {"?? (" + llvm::toString(inlining.takeError()) + ")"};
  }
  std::vector<std::string> lines;
  const std::uint32_t frames = inlining->getNumberOfFrames();
  for (std::uint32_t i = 0; i < frames; ++i) {
    const llvm::DILineInfo& info = inlining->getFrame(i);
    // The caller's line is where the inlined call stands.
    lines.push_back(i == 0 ? Place(info) : "inlined into " + Place(info));
  }
  if (lines.empty()) lines.emplace_back("??");
  return lines;
}

}  // namespace otrace_symbolize

#include "describe.h"

#include <llvm/Demangle/Demangle.h>
#include <llvm/DebugInfo/DIContext.h>
#include <llvm/DebugInfo/Symbolize/Symbolize.h>
#include <llvm/Support/Error.h>

namespace otrace_tools {
namespace {

SourcePlace Place(const llvm::DILineInfo& info) {
  SourcePlace place;
  if (info.FunctionName != llvm::DILineInfo::BadString) place.function = info.FunctionName;
  if (info.FileName != llvm::DILineInfo::BadString) {
    place.file = info.FileName;
    place.line = info.Line;
  }
  return place;
}

}  // namespace

struct Describer::State {
  llvm::symbolize::LLVMSymbolizer symbolizer;

  static llvm::symbolize::LLVMSymbolizer::Options Options() {
    llvm::symbolize::LLVMSymbolizer::Options options;
    options.Demangle = true;
    options.PathStyle = llvm::DILineInfoSpecifier::FileLineInfoKind::AbsoluteFilePath;
    options.PrintFunctions = llvm::DILineInfoSpecifier::FunctionNameKind::LinkageName;
    return options;
  }
  State() : symbolizer(Options()) {}
};

Describer::Describer() : state_(std::make_unique<State>()) {}
Describer::~Describer() = default;

Description Describer::Describe(const std::string& file, std::uint64_t address) {
  Description description;
  auto inlining = state_->symbolizer.symbolizeInlinedCode(
      file, {address, llvm::object::SectionedAddress::UndefSection});
  if (!inlining) {
    description.error = llvm::toString(inlining.takeError());
    return description;
  }
  const std::uint32_t frames = inlining->getNumberOfFrames();
  for (std::uint32_t i = 0; i < frames; ++i) description.places.push_back(Place(inlining->getFrame(i)));
  if (description.places.empty()) description.places.emplace_back();
  return description;
}

std::string Demangle(const std::string& name) { return llvm::demangle(name); }

}  // namespace otrace_tools

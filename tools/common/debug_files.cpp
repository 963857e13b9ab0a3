#include "debug_files.h"

#include <llvm/BinaryFormat/ELF.h>
#include <llvm/Config/llvm-config.h>
#include <llvm/Object/COFF.h>
#include <llvm/Object/ELFObjectFile.h>
#include <llvm/Object/ObjectFile.h>
#include <llvm/Support/Error.h>
#include <llvm/Support/FileSystem.h>

#include <cstdio>
#include <utility>

namespace otrace_tools {
namespace {

using llvm::object::COFFObjectFile;
using llvm::object::ELFObjectFile;
using llvm::object::ObjectFile;

std::string Hex(llvm::ArrayRef<std::uint8_t> bytes) { return HexText(bytes.data(), bytes.size()); }

template <typename ELFT>
std::optional<std::string> ElfBuildId(const ELFObjectFile<ELFT>& object) {
  const auto& file = object.getELFFile();
  auto sections = file.sections();
  if (!sections) {
    llvm::consumeError(sections.takeError());
    return std::nullopt;
  }
  for (const auto& section : *sections) {
    if (section.sh_type != llvm::ELF::SHT_NOTE) continue;
    llvm::Error error = llvm::Error::success();
    for (const auto& note : file.notes(section, error)) {
      if (note.getType() == llvm::ELF::NT_GNU_BUILD_ID && note.getName() == "GNU") {
        llvm::consumeError(std::move(error));
        // Newer LLVM reads notes of 8-byte aligned sections too, and asks for the alignment.
#if LLVM_VERSION_MAJOR >= 17
        return Hex(note.getDesc(section.sh_addralign));
#else
        return Hex(note.getDesc());
#endif
      }
    }
    llvm::consumeError(std::move(error));
  }
  return std::nullopt;
}

std::optional<std::string> ElfBuildId(const ObjectFile& object) {
  if (const auto* elf = llvm::dyn_cast<llvm::object::ELF64LEObjectFile>(&object)) return ElfBuildId(*elf);
  if (const auto* elf = llvm::dyn_cast<llvm::object::ELF32LEObjectFile>(&object)) return ElfBuildId(*elf);
  if (const auto* elf = llvm::dyn_cast<llvm::object::ELF64BEObjectFile>(&object)) return ElfBuildId(*elf);
  if (const auto* elf = llvm::dyn_cast<llvm::object::ELF32BEObjectFile>(&object)) return ElfBuildId(*elf);
  return std::nullopt;
}

// The keys symbol servers file PE modules under: the CodeView GUID (as its
// fields print) and age, and the time stamp and image size.
void AddPeIdentities(const COFFObjectFile& object, FileFacts& facts) {
  const llvm::codeview::DebugInfo* info = nullptr;
  llvm::StringRef pdb_name;
  if (llvm::Error error = object.getDebugPDBInfo(info, pdb_name)) {
    llvm::consumeError(std::move(error));
    info = nullptr;
  }
  if (info != nullptr && info->Signature.CVSignature == llvm::OMF::Signature::PDB70) {
    const std::uint8_t* guid = info->PDB70.Signature;
    char text[64];
    (void)std::snprintf(text, sizeof text, "%02x%02x%02x%02x%02x%02x%02x%02x", guid[3], guid[2], guid[1], guid[0], guid[5],
                  guid[4], guid[7], guid[6]);
    std::string value = text + Hex(llvm::ArrayRef<std::uint8_t>(guid + 8, 8));
    (void)std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(info->PDB70.Age));
    facts.identities.push_back({IdentityKind::kPdb, value + text});
  }
  std::uint32_t size_of_image = 0;
  if (const auto* header = object.getPE32PlusHeader()) {
    size_of_image = header->SizeOfImage;
  } else if (const auto* header32 = object.getPE32Header()) {
    size_of_image = header32->SizeOfImage;
  }
  char text[32];
  (void)std::snprintf(text, sizeof text, "%08x%x", static_cast<unsigned>(object.getTimeDateStamp()),
                static_cast<unsigned>(size_of_image));
  facts.identities.push_back({IdentityKind::kImage, text});
}

bool HasDwarf(const ObjectFile& object) {
  for (const auto& section : object.sections()) {
    auto name = section.getName();
    if (!name) {
      llvm::consumeError(name.takeError());
      continue;
    }
    if ((*name == ".debug_info" || *name == ".zdebug_info") && !section.isVirtual() && section.getSize() > 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> FileFacts::Identity(IdentityKind kind) const {
  for (const auto& identity : identities) {
    if (identity.kind == kind) return identity.value;
  }
  return std::nullopt;
}

bool FileFacts::Is(const ModuleIdentity& logged) const {
  for (const auto& identity : identities) {
    if (identity == logged) return true;
  }
  return false;
}

std::optional<FileFacts> ReadFileFacts(const std::string& path) {
  auto binary = ObjectFile::createObjectFile(path);
  if (!binary) {
    llvm::consumeError(binary.takeError());
    return std::nullopt;
  }
  const ObjectFile& object = *binary->getBinary();
  FileFacts facts;
  facts.has_dwarf = HasDwarf(object);
  if (const auto* coff = llvm::dyn_cast<COFFObjectFile>(&object)) {
    facts.image_base = coff->getImageBase();
    AddPeIdentities(*coff, facts);
  } else if (auto build_id = ElfBuildId(object)) {
    facts.identities.push_back({IdentityKind::kBuildId, *build_id});
  }
  if (!object.isELF() && !object.isCOFF()) return std::nullopt;
  return facts;
}

namespace {

bool Exists(const std::string& path) { return llvm::sys::fs::exists(path); }

void Also(std::string& why_not, const std::string& reason) {
  if (!why_not.empty()) why_not += "; ";
  why_not += reason;
}

const char* KindName(IdentityKind kind) {
  switch (kind) {
    case IdentityKind::kBuildId:
      return "build id";
    case IdentityKind::kPdb:
      return "pdb";
    case IdentityKind::kImage:
      return "image";
  }
  return "identity";
}

// PE modules are found by their path alone: a build id is an ELF thing.
bool IsPe(const std::string& module, const std::optional<ModuleIdentity>& logged) {
  if (logged) return logged->kind != IdentityKind::kBuildId;
  return module.find('\\') != std::string::npos;
}

}  // namespace

DebugFileFinder::DebugFileFinder(std::vector<std::string> debug_dirs, std::vector<PathMap> path_maps)
    : debug_dirs_(std::move(debug_dirs)), path_maps_(std::move(path_maps)) {
  debug_dirs_.emplace_back("/usr/lib/debug");
}

std::optional<std::string> DebugFileFinder::FindByBuildId(const std::string& build_id, std::string& why_not) {
  const auto bytes = HexBytes(build_id);
  if (!bytes) {
    Also(why_not, "its build id is not hex bytes");
    return std::nullopt;
  }
  // The layout gdb, elfutils and LLVM share: DIR/.build-id/XX/REST.debug.
  for (const auto& dir : debug_dirs_) {
    std::string path = dir + "/.build-id/" + build_id.substr(0, 2) + "/" + build_id.substr(2) + ".debug";
    if (Exists(path)) return path;
  }
  Also(why_not, "build id " + build_id + " is in no debug folder");
  if (!DebuginfodLookup::Configured()) {
    Also(why_not, "DEBUGINFOD_URLS is not set");
    return std::nullopt;
  }
  if (auto found = debuginfod_.FindDebugInfo(build_id)) return found;
  Also(why_not, "no debuginfod server has it");
  return std::nullopt;
}

Resolution DebugFileFinder::Find(const std::string& module, const std::optional<ModuleIdentity>& logged) {
  Resolution resolution;
  std::optional<DebugSource> at_path;  // the logged build, without DWARF
  std::optional<std::string> build_id;
  if (logged && logged->kind == IdentityKind::kBuildId) build_id = logged->value;

  const auto path = MapPath(module, path_maps_);
  if (!path) {
    Also(resolution.why_not, "its path is cut short in the log");
  } else if (!Exists(*path)) {
    Also(resolution.why_not, *path + " is not there");
  } else if (auto facts = ReadFileFacts(*path); !facts) {
    Also(resolution.why_not, *path + " is neither an ELF nor a PE file");
  } else if (logged && !facts->Is(*logged)) {
    Also(resolution.why_not, *path + " is another build (the log gives " + KindName(logged->kind) + " " +
                                 logged->value + ")");
  } else {
    const DebugSource source{*path, facts->image_base};
    if (facts->has_dwarf) {
      resolution.source = source;
      return resolution;
    }
    at_path = source;
    if (!build_id) build_id = facts->Identity(IdentityKind::kBuildId);
  }

  if (build_id) {
    if (auto found = FindByBuildId(*build_id, resolution.why_not)) {
      // A separate debug file of an ELF module: addresses as in the module.
      resolution.source = DebugSource{*found, 0};
      return resolution;
    }
  } else if (!at_path && !IsPe(module, logged)) {
    Also(resolution.why_not, "the log gives no build id to look further by");
  }
  // The logged build without debug information still has its symbol table.
  if (at_path) {
    resolution.source = at_path;
    resolution.symbols_only = true;
  }
  return resolution;
}

}  // namespace otrace_tools

/*
 * Turns one command line into an exit status, printing diagnostics along the way. run_standin
 * parses the arguments, answers usage errors, help and version itself, and passes real bake
 * options to bake. That function loads the archives, runs the pre-flight, decodes what was asked
 * for, and then stages and commits the outputs, so a bad record is found before the output
 * directory is touched. A failed check arrives in run_standin as a CheckFailure and ends as one
 * line on err.
 */
#include "bake.h"

#include <ostream>
#include <vector>

#include "check.h"
#include "command_line.h"
#include "digest.h"
#include "landblock.h"
#include "preflight_check.h"
#include "record_id.h"
#include "staged_outputs.h"

namespace preflight {

namespace {

constexpr std::string_view PROGRAM = "ridgecast-standin: ";

int bake(const BakeOptions& options, std::ostream& err) {
  std::vector<Archive> archives;
  for (const std::string_view name : ARCHIVE_NAMES) {
    archives.push_back(load_archive(options.dat_dir, name));
  }
  // These positions depend on ARCHIVE_NAMES listing the portal archive first and the cell archive
  // second. The references stay valid because archives does not grow after this point.
  const Archive& portal = archives[0];
  const Archive& cell = archives[1];

  // Nothing is looked at, let alone written, while any record is refused.
  const std::vector<Refusal> refusals = preflight_refusals(archives);
  if (!refusals.empty()) {
    for (const Refusal& refusal : refusals) err << PROGRAM << refusal_line(refusal) << '\n';
    err << PROGRAM << "pre-flight refused " << refusals.size() << " record(s); nothing was baked\n";
    return EXIT_REFUSED;
  }

  const DatRecord* region = find_record(portal, REGION_RECORD_ID);
  if (region == nullptr) {
    // The code below dereferences region, so it relies on fail not returning.
    fail(portal.name + ": no region record " + id_text(REGION_RECORD_ID));
  }
  // Every landblock is decoded before the first file is written.
  std::vector<Landblock> blocks;
  for (const std::uint16_t landblock : options.landblocks) {
    const std::uint32_t id = landblock_record_id(landblock);
    const DatRecord* record = find_record(cell, id);
    if (record == nullptr) {
      fail(cell.name + ": no record " + id_text(id) + " for landblock " +
           landblock_text(landblock));
    }
    try {
      blocks.push_back(decode_landblock(landblock, payload_of(*record)));
    } catch (const CheckFailure& failure) {
      // Puts the archive name in front of the decoder's message, giving for example
      // "client_cell_1.dat: record 0xA9B4FFFF: payload is 251 bytes".
      fail(cell.name + ": " + failure.message());
    }
  }

  StagedOutputs outputs(options.out);
  for (const Landblock& block : blocks) {
    stage_output(outputs, scenery_file_name(block.landblock), scenery_jsonl(block));
  }
  // Staged last, so it is renamed into place last.
  stage_output(outputs, SIDECAR_NAME, sidecar_text(archives, region->id));
  commit_outputs(outputs);
  return EXIT_BAKED;
}

}  // namespace

std::string sidecar_text(std::span<const Archive> archives, std::uint32_t region_id) {
  std::string text;
  for (const Archive& archive : archives) {
    // A view over the loaded bytes for the digest, without a copy.
    const std::string_view bytes(reinterpret_cast<const char*>(archive.bytes.data()),
                                 archive.bytes.size());
    text += archive.name + '\t' + sha256_hex(bytes) + '\n';
  }
  text += "region-did\t" + id_text(region_id) + '\n';
  text += "bake-mode\t" + std::string(BAKE_MODE) + '\n';
  text += "producer\t" + std::string(PRODUCER) + '\n';
  return text;
}

int run_standin(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  Command command = parse_command_line(args);
  if (const auto* usage = std::get_if<UsageError>(&command)) {
    err << PROGRAM << usage->message << " (see --help)\n";
    return EXIT_USAGE;
  }
  if (std::holds_alternative<ShowHelp>(command)) {
    out << help_text();
    return EXIT_BAKED;
  }
  if (std::holds_alternative<ShowVersion>(command)) {
    out << PRODUCER << '\n';
    return EXIT_BAKED;
  }
  try {
    // The other three alternatives have returned above, so this std::get cannot throw.
    return bake(std::get<BakeOptions>(command), err);
  } catch (const CheckFailure& failure) {
    err << PROGRAM << failure.message() << '\n';
    return EXIT_FAILED;
  }
}

}  // namespace preflight

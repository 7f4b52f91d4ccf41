/*
 * Converts a document to lines in two passes. The first reads it whole into the spools; the second
 * walks the marks in `lines`, rebuilds each path from the names above it and writes the finished
 * lines. Output starts only after the reading has succeeded, so a document that fails to read
 * yields a message and no lines. Errors travel up as optional texts, and write_lines turns them
 * into the outcome.
 */
#include "document_lines/write_lines.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <vector>

#include "document_lines/line_record.h"
#include "document_lines/lines_reader.h"
#include "json/text_sink.h"
#include "reading/document_reader.h"

namespace {

constexpr std::string_view kProgram = "fsjson-lines";

std::string program_line(const std::string& text) {
  return std::string(kProgram) + ": " + text + "\n";
}

std::optional<std::string> spool_failure(const RecordWriter& w) {
  // The content spool can be checked in either mode: when content is not kept it is never appended
  // to, and its error stays 0.
  for (const Spool* spool : {&w.lines, &w.subtrees, &w.content}) {
    if (spool->error != 0) return program_line(spool_problem(*spool));
  }
  return std::nullopt;
}

// The writer, whose spools hold every line, once the document is read.
std::optional<std::string> read_all(LinesHandler& handler, RecordWriter*& writer) {
  // On this return `writer` is still null, so the caller may use it only when no error came back.
  if (std::optional<ReadError> error = skip_count_prefix(*handler.in)) {
    return offset_line(kProgram, *error);
  }
  std::optional<ReadError> error = read_lines_document(handler);
  // Called even when the reading failed: the spools' errors can be looked at only after the writer
  // is done with them.
  writer = &finish_records(*handler.records);
  // What the writer met comes first: the reading would have stopped there.
  if (std::optional<std::string> failure = spool_failure(*writer)) return failure;
  if (error) return offset_line(kProgram, *error);
  return std::nullopt;
}

// Reads on from where the last array ended, so arrays have to be asked for in the order they were
// spooled, each to its full length. Going piece by piece keeps a long array out of memory: 100,000
// bytes are copied as 65,536 and 34,464.
bool copy_content(Spool& content, std::uint64_t length, TextSink& out) {
  constexpr std::uint64_t kPiece = std::uint64_t{1} << 16;
  while (length > 0) {
    auto piece = static_cast<std::size_t>(std::min(length, kPiece));
    char* at = sink_reserve(out, piece);
    if (!spool_read(content, at, piece)) return false;
    sink_commit(out, at + piece);
    sink_maybe_drain(out);
    length -= piece;
  }
  return true;
}

// Leaves the object open: the caller adds the content text, if any, and `after`. The path goes in
// unchanged, because its names went through append_line_string when they were put aside.
void write_line(TextSink& out, std::string_view path, const LineRecord& record) {
  sink_append(out, "{\"path\":\"");
  sink_append(out, path);
  sink_append(out, "\",");
  sink_append(out, record.before);
}

// The spooled lines in the document's order, each with its path: a node
// with children is written where its first child begins, and its name
// extends the path until it ends.
std::optional<std::string> write_spooled(RecordWriter& h, TextSink& out) {
  // Sealing can itself fail while moving the last bytes to a file, hence the check right after it.
  for (Spool* spool : {&h.lines, &h.subtrees, &h.content}) spool_seal(*spool);
  if (std::optional<std::string> failure = spool_failure(h)) return failure;
  std::string path;
  std::vector<std::size_t> parent_lengths;
  std::size_t subtree = 0;
  LineRecord record;
  while (h.lines.read_at < h.lines.size && out.error == 0) {
    char mark = 0;
    if (!spool_read(h.lines, &mark, 1)) break;
    if (mark == static_cast<char>(SpoolMark::subtree_end)) {
      // Cuts the path back to what it was before the ended node added its name. For root `a` with
      // child `b`, the stack holds 0 and 1 while the path is `a/b`; the end of `b` cuts it to
      // length 1, `a`.
      path.resize(parent_lengths.back());
      parent_lengths.pop_back();
      continue;
    }
    bool subtree_start = mark == static_cast<char>(SpoolMark::subtree);
    // Starts are met in the same order in which the offsets were pushed, so a running count finds
    // each record.
    bool read = subtree_start ? read_record_at(h.subtrees, h.subtree_offsets[subtree++], record)
                              : read_record(h.lines, record);
    if (!read) break;
    std::size_t parent_length = path.size();
    // Relative paths start below the root, whose own is ".".
    if (!h.options.relative) {
      if (!parent_lengths.empty()) path += '/';
      path += record.name;
    } else if (!parent_lengths.empty()) {
      // The root adds no name, so its children at depth 1 get no slash: `b`, then `b/c` below it.
      if (parent_lengths.size() > 1) path += '/';
      path += record.name;
    }
    bool root = parent_lengths.empty();
    write_line(out, h.options.relative && root ? std::string_view(".") : std::string_view(path),
               record);
    // A length of 0 means the value, a digest or null, is already in the members' text. Kept
    // content has to go between `before` and `after`.
    if (record.content_length != 0 && !copy_content(h.content, record.content_length, out)) break;
    sink_append(out, record.after);
    sink_maybe_drain(out);
    if (subtree_start) {
      // A node with children keeps its name in the path until its end mark, while a leaf's is
      // taken off at once.
      parent_lengths.push_back(parent_length);
    } else {
      path.resize(parent_length);
    }
  }
  if (std::optional<std::string> failure = spool_failure(h)) return failure;
  // Flushed before out.error is looked at, since the last bytes may fail only now.
  sink_flush(out);
  if (out.error != 0) {
    return program_line("error writing standard output: " + std::string(std::strerror(out.error)));
  }
  return std::nullopt;
}

}  // namespace

LinesOutcome write_lines(int document_fd, bool named, int out_fd, const LinesOptions& options,
                         const std::string& spool_directory, ProgressLine* progress) {
  std::optional<std::string> error;
  // Also catches what the writer's thread threw, which finish_records throws again here. The
  // handler has to outlive write_spooled, as `writer` points into its record queue.
  try {
    DocumentStream in =
        named ? make_file_document_stream(document_fd) : make_document_stream(document_fd);
    in.progress = progress;
    LinesHandler handler = make_lines_handler(in, options, spool_directory);
    RecordWriter* writer = nullptr;
    error = read_all(handler, writer);
    if (progress != nullptr) progress_erase(*progress);
    if (!error) {
      TextSink out = make_fd_sink(out_fd);
      error = write_spooled(*writer, out);
    }
  } catch (const std::bad_alloc&) {
    error = program_line("out of memory");
  } catch (const std::exception& failure) {
    error = program_line(failure.what());
  }
  if (error) return {1, *error};
  return {0, ""};
}

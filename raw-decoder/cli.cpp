/*
 * Turns the command line into one call of a run_ function and an exit code. CLI11 fills the shared
 * strings input, output and help_topic while parsing; help, version and rejected arguments are
 * answered here in the parent process, and only a real sub-command reaches run_isolated. Results
 * go to stdout and errors to stderr, so a caller can read the JSON without filtering.
 */
#include "raw-decoder/cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <iostream>
#include <string>

#include "raw-decoder/blob.h"
#include "raw-decoder/commands.h"
#include "raw-decoder/isolation.h"

namespace raw_decoder {
namespace {

constexpr const char* kName = "ostrel-raw-decoder";
constexpr const char* kVersion = "0.6.0";

// Pairs a sub-command, owned by the CLI::App it was added to, with the usage line shown when its
// arguments are rejected.
struct Command {
  CLI::App* app = nullptr;
  std::string usage;
};

void print_parse_error(const std::string& message, const std::string& usage) {
  std::cerr << "error: " << message << "\n\nUsage: " << usage << "\n\nFor more information, try '--help'.\n";
  std::cerr.flush();
}

int report(const Failure& failure) {
  std::cerr << error_report(failure);
  std::cerr.flush();
  return 1;
}

int print_stdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed here so that a failure to deliver the buffered text becomes exit code 1 and does not
  // go unnoticed at exit.
  if (std::fflush(stdout) != 0) return 1;
  return 0;
}

}  // namespace

int run_cli(int argc, char** argv) {
  CLI::App app{"RAW decoder sidecar for Ostrel Desktop (LGPL-2.1)", kName};
  app.set_version_flag("-V,--version", std::string(kName) + " " + kVersion, "Print version");
  app.set_help_flag("-h,--help", "Print help");
  // Exactly one sub-command per run; the dispatch at the end relies on it.
  app.require_subcommand(1);

  std::string input, output, help_topic;
  // All three sub-commands bind --input to the same string, which works because only one of them
  // can be parsed.
  const auto add_input = [&](CLI::App* sub) {
    sub->add_option("--input", input, "Path to the RAW input file (CR3, NEF, ARW, etc.)")
        ->required()
        ->type_name("INPUT");
  };

  Command decode{app.add_subcommand("decode", "Decode a RAW file to RGB8 sRGB pixels, written to a binary file"),
                 std::string(kName) + " decode --input <INPUT> --output <OUTPUT>"};
  add_input(decode.app);
  decode.app->add_option("--output", output, "Path where the decoded blob (header + RGB8 pixels) will be written")
      ->required()
      ->type_name("OUTPUT");

  Command dimensions{app.add_subcommand("dimensions", "Print `{\"width\": N, \"height\": M}` to stdout"),
                     std::string(kName) + " dimensions --input <INPUT>"};
  add_input(dimensions.app);

  Command exif{
      app.add_subcommand("exif", "Print a JSON object with RAW-level EXIF + orientation + wb to stdout"),
      std::string(kName) + " exif --input <INPUT>"};
  add_input(exif.app);

  Command help{app.add_subcommand("help", "Print this message or the help of the given subcommand(s)"),
               std::string(kName) + " help [COMMAND]"};
  help.app->add_option("COMMAND", help_topic, "The subcommand whose help to print");

  const Command* commands[] = {&decode, &dimensions, &exif, &help};

  // A bare call is a usage error: the help goes to stderr with code 2, whereas --help prints it to
  // stdout with code 0.
  if (argc <= 1) {
    std::cerr << app.help();
    return 2;
  }

  const std::string first = argv[1];
  const bool known = std::any_of(std::begin(commands), std::end(commands),
                                 [&](const Command* c) { return c->app->get_name() == first; });
  // Catches a misspelt name such as "decod" before CLI11 words the error its own way. Anything
  // starting with '-' and an empty argument go on to the parser.
  if (!first.empty() && first[0] != '-' && !known) {
    print_parse_error("unrecognized subcommand '" + first + "'", std::string(kName) + " <COMMAND>");
    return 2;
  }

  try {
    // CLI11 reports help and version requests as exceptions derived from ParseError, so their
    // handlers must stand before the general one, or they would end as errors with code 2.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // app.help() passes on to a sub-command that was already parsed, so "decode --help" prints the
    // help of decode.
    std::cout << app.help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::cout << app.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    std::string usage = std::string(kName) + " <COMMAND>";
    // A sub-command counts as parsed once its name was seen, even if its options then fail:
    // "decode" without --output shows the usage of decode, not the general one.
    for (const Command* c : commands)
      if (c->app->parsed()) usage = c->usage;
    print_parse_error(e.what(), usage);
    return 2;
  }

  if (help.app->parsed()) {
    if (help_topic.empty()) {
      // The formatter is called directly because app.help() would pass on to the parsed "help"
      // sub-command and describe that instead.
      std::cout << app.get_formatter()->make_help(&app, kName, CLI::AppFormatMode::Normal);
      return 0;
    }
    for (const Command* c : commands) {
      if (c->app->get_name() == help_topic) {
        std::cout << app.get_formatter()->make_help(c->app, std::string(kName) + " " + help_topic,
                                                    CLI::AppFormatMode::Normal);
        return 0;
      }
    }
    print_parse_error("unrecognized subcommand '" + help_topic + "'", help.usage);
    return 2;
  }

  // The sub-command runs in a child process: the libraries read hostile
  // files, and a crash of theirs must end as an error report.
  return run_isolated([&]() -> int {
    if (dimensions.app->parsed()) {
      auto json = run_dimensions(input);
      if (!json) return report(json.error());
      return print_stdout(*json);
    }
    if (exif.app->parsed()) {
      auto json = run_exif(input);
      if (!json) return report(json.error());
      return print_stdout(*json);
    }
    // Only decode is left: help returned above and the other two just did. The handlers are
    // installed inside the isolated call, where the temporary file is written.
    install_blob_cleanup();
    auto done = run_decode(input, output);
    if (!done) return report(done.error());
    return 0;
  });
}

}  // namespace raw_decoder

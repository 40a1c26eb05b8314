/*
 * Checks how arguments are quoted and joined into one Windows command line. Single arguments are
 * compared with fixed expected text, and a list of awkward ones is sent round in two ways: through
 * the system's splitter and through a real child process. The child prints what it received as a
 * JSON array, which read_all collects from its pipe and parse_fixture_output turns back into wide
 * strings.
 */
#include "platform/command_line.h"

#include <gtest/gtest.h>

#include "platform/prepared_command.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace brinkmoor {
namespace {

// Decodes the fixture's JSON array (\uXXXX per UTF-16 code unit) back into wide strings.
std::vector<std::wstring> parse_fixture_output(const std::string& text) {
  std::vector<std::wstring> args;
  size_t i = text.find('[');
  // Output without an array gives an empty list, which the size check in the test then reports
  // together with the raw output.
  if (i == std::string::npos) return args;
  ++i;
  while (i < text.size() && text[i] == '"') {
    ++i;
    std::wstring arg;
    while (i < text.size() && text[i] != '"') {
      if (text[i] == '\\') {
        ++i;
        if (text[i] == 'u') {
          // Here i stands on the 'u', so the four digits start at i + 1 and the next character is
          // at i + 5. Each escape gives one code unit, which lets unpaired surrogates survive.
          arg.push_back(static_cast<wchar_t>(std::stoul(text.substr(i + 1, 4), nullptr, 16)));
          i += 5;
          continue;
        }
      }
      // After any other backslash the following character is taken as it is. The cast through
      // unsigned char keeps bytes above 0x7F from being sign-extended.
      arg.push_back(static_cast<wchar_t>(static_cast<unsigned char>(text[i])));
      ++i;
    }
    args.push_back(std::move(arg));
    ++i;                                   // closing quote
    if (i < text.size() && text[i] == ',') ++i;
  }
  return args;
}

// Reads until ReadFile fails or returns no bytes, as happens once the last write end of the pipe
// is closed.
std::string read_all(HANDLE pipe) {
  std::string out;
  char buffer[4096];
  DWORD n = 0;
  while (::ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) out.append(buffer, n);
  return out;
}

// Quotes are added for an empty argument, a space, a tab or a double quote, but not for a line
// feed alone. Backslashes double only in front of a quote: the two in a\\"b become four, plus one
// that escapes the quote itself. A trailing backslash doubles only when a closing quote follows
// it.
TEST(QuoteCommandLineArg, FollowsTheRuntimeRules) {
  struct Case {
    const wchar_t* arg;
    const wchar_t* quoted;
  };
  const Case cases[] = {
      {L"plain", L"plain"},
      {L"", L"\"\""},
      {L"a b", L"\"a b\""},
      {L"a\tb", L"\"a\tb\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"C:\\dir with space\\", L"\"C:\\dir with space\\\\\""},
      {L"C:\\no\\space\\", L"C:\\no\\space\\"},
      {L"a\\\\\"b", L"\"a\\\\\\\\\\\"b\""},
      {L"line\nfeed", L"line\nfeed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.arg));
    EXPECT_EQ(quote_command_line_arg(c.arg), c.quoted);
  }
}

TEST(JoinCommandLine, EmptyListGivesEmptyLine) { EXPECT_EQ(join_command_line({}), L""); }

// Awkward arguments joined into one line reach a real child unchanged, and the system's
// splitter reads the same list back.
TEST(JoinCommandLine, RoundTripsThroughCreateProcessAndCommandLineToArgv) {
  const std::vector<std::wstring> args = {
      L"",
      L"two words",
      L"tab\there",
      L"\"quoted\"",
      L"trailing\\",
      L"trailing space\\",
      L"run\\\\\"quote",
      L"\\\\\\",
      L"line\nfeed",
      L"line feed\nwith space",
      L"caf\u00e9 \u4e2d\u6587",
      L"\U0001F600",
      std::wstring(1, static_cast<wchar_t>(0xD800)) + L"lone",
      std::wstring(L"lone low ") + static_cast<wchar_t>(0xDC01),
      L"ends with quote\"",
  };

  // The system's splitter reads the first item by different rules, so a plain program name takes
  // that place and the awkward arguments follow it.
  std::vector<std::wstring> with_program = {L"program.exe"};
  with_program.insert(with_program.end(), args.begin(), args.end());
  const auto split = split_command_line(join_command_line(with_program));
  ASSERT_EQ(split.size(), with_program.size());
  for (size_t i = 0; i < with_program.size(); ++i) EXPECT_EQ(split[i], with_program[i]) << "argument " << i;

  PreparedCommand command(testing::fixture_path(L"print_args"));
  command.args = args;
  command.std_out = Stdio::pipe();
  auto child = start_process(command);
  ASSERT_TRUE(child) << child.error().to_string();
  // The pipe is drained before the wait, because a child blocked on a full pipe would never exit.
  const std::string output = read_all(child->std_out.get());
  ASSERT_TRUE(wait_exit_code(child->process.get()));
  const auto received = parse_fixture_output(output);
  ASSERT_EQ(received.size(), args.size()) << output;
  for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(received[i], args[i]) << "argument " << i;
}

}  // namespace
}  // namespace brinkmoor

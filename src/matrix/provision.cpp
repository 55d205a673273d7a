/*
 * Provisions Matrix accounts by running mas-cli inside the cluster through kubectl exec, one child
 * process per step. provisionMatrixAccounts checks the options, then calls provisionAccount for
 * each slot in order and for the dispatcher last. provisionAccount registers the user with
 * masRegisterUser, issues a token with masIssueToken and, with `save`, stores both. Both helpers
 * go through masExec, which gathers the child's standard output and standard error as one text
 * along with its exit status. renderMatrixProvisionResults turns the rows into JSON or a table,
 * and runMatrixProvision maps the command's flags onto these steps.
 */
#include "matrix/provision.h"

#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ostream>

#include <fmt/format.h>

#include "agent/credentials.h"
#include "agent/slot_username.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"

namespace tolvo::matrix {
namespace {

// Only ASCII letters change; the cast to unsigned char keeps std::toupper defined for bytes above
// 127.
std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Only the first character is raised, e.g. "claude" gives "Claude"; an empty name stays empty,
// though provisionMatrixAccounts refuses one before any name is built.
std::string displayPrefix(std::string_view agentName) {
  std::string prefix(agentName);
  if (!prefix.empty()) prefix[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(prefix[0])));
  return prefix;
}

// Reads both output pipes until the child closes them, appending whatever arrives first, so the
// text reads as it would on a terminal.
Status readCombined(base::ChildProcess& child, std::string& output) {
  // Both pipes are watched together, because reading one to its end first could stall once the
  // child fills the other pipe's buffer.
  pollfd fds[2] = {{child.stdoutFd(), POLLIN, 0}, {child.stderrFd(), POLLIN, 0}};
  int open = 2;
  char buf[8192];
  while (open > 0) {
    // A timeout of -1 blocks until a pipe has data or is closed; a signal that interrupts the wait
    // is retried rather than reported.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(osError("poll", errno));
    }
    for (pollfd& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      // Each wakeup reads at most one buffer from each ready pipe, so the output is interleaved in
      // the order the data arrived.
      const ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n > 0) {
        output.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        p.fd = -1;  // poll skips negative descriptors; the child object closes them
        --open;
      }
    }
  }
  return {};
}

// "<what> %q: <cause>\n<trimmed output>", the form every mas-cli failure is reported in.
Error masFailure(std::string_view subCommand, const std::string& username, const Error& cause,
                 std::string_view output) {
  // For example: register-user "claude-ops-2": exit status 3, then a newline and "pod not found"
  // with its surrounding spaces trimmed.
  return Error(fmt::format("{} {}: {}\n{}", subCommand, base::quote(username), cause.message(),
                           base::trimSpace(output)));
}

// One account under `key`: register (or find) it, issue a token, remember it and save it.
Result<result> provisionAccount(const MatrixProvisionOptions& options, const std::string& domain,
                                const std::string& key, const std::string& username,
                                const std::string& displayName, std::ostream& warnings) {
  // The MXID joins the user name and the domain unchanged, so "claude-ops-3" and "kobu.test/" give
  // "@claude-ops-3:kobu.test/".
  result row{.Slot = key, .Username = username, .MXID = fmt::format("@{}:{}", username, domain)};
  auto created = masRegisterUser(options.ns, username, displayName);
  // A failed registration returns before any token is issued, so no mas-cli token call happens for
  // that user.
  if (!created) return failWrap(fmt::format("register {}", base::quote(username)), created.error());
  row.Created = *created;
  auto token = masIssueToken(options.ns, username);
  if (!token) return failWrap(fmt::format("issue token for {}", base::quote(username)), token.error());
  row.Token = std::move(*token);
  if (options.save) {
    // A failed save is only written to `warnings`; the row is still returned with its token, so
    // the run carries on.
    if (auto saved = agent::saveSlotCredentials(key, "", "", row.Token, row.MXID); !saved) {
      warnings << fmt::format("warning: could not save credentials for {}: {}\n", key,
                              saved.error().message());
    }
  }
  return row;
}

}  // namespace

// kubectl is looked up on PATH. Standard input is null, so mas-cli gets end of file if it asks for
// input.
MasOutput masExec(const std::string& ns, const std::vector<std::string>& args) {
  base::ProcessOptions options;
  options.argv = {"kubectl", "exec", "-n", ns, kMasWorkload, "--", "mas-cli", "manage"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  MasOutput out;
  auto child = base::ChildProcess::spawn(
      options, {.in = base::Stdio::null, .out = base::Stdio::pipe, .err = base::Stdio::pipe});
  if (!child) {
    out.status = std::unexpected(child.error());
    return out;
  }
  // Output is read to the end before waiting, because the child cannot exit while a full pipe
  // blocks it. On a read error the text gathered so far is kept.
  if (auto read = readCombined(**child, out.output); !read) {
    out.status = std::unexpected(read.error());
    return out;
  }
  // A non-zero exit becomes an exitError, while the output stays available so callers can search
  // it and quote it.
  auto finished = (*child)->wait();
  if (!finished) {
    out.status = std::unexpected(finished.error());
  } else if (!finished->success()) {
    out.status = std::unexpected(base::exitError(*finished));
  }
  return out;
}

Result<bool> masRegisterUser(const std::string& ns, const std::string& username,
                             const std::string& displayName) {
  auto run = masExec(ns, {"register-user", "--yes", "--no-admin", "--display-name", displayName,
                          username});
  if (run.status) return true;
  // Provisioning is declarative: an existing account is what we wanted, and only needs a token.
  if (run.output.find("User already exists") != std::string::npos) return false;
  return std::unexpected(masFailure("register-user", username, run.status.error(), run.output));
}

Result<std::string> masIssueToken(const std::string& ns, const std::string& username) {
  auto run = masExec(ns, {"issue-compatibility-token", username});
  if (!run.status) {
    return std::unexpected(
        masFailure("issue-compatibility-token", username, run.status.error(), run.output));
  }
  // Even after a zero exit the token has to be found in the output; otherwise this is an error
  // that quotes the trimmed output.
  std::string token = findCompatibilityToken(run.output);
  if (token.empty()) {
    return failf("issue-compatibility-token {}: no compatibility token found in output\n{}",
                 base::quote(username), base::trimSpace(run.output));
  }
  return token;
}

std::string findCompatibilityToken(std::string_view output) {
  // The leftmost match of [a-z]{3}_[A-Za-z0-9_]+, taken greedily.
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto word = [&](char c) {
    return lower(c) || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  // At least five characters are needed: three letters, "_" and one word character. For example,
  // in "abcd_e" the scan fails at i=0 because 'd' is not '_', and at i=1 it finds "bcd_e".
  for (size_t i = 0; i + 5 <= output.size(); ++i) {
    if (!lower(output[i]) || !lower(output[i + 1]) || !lower(output[i + 2]) || output[i + 3] != '_' ||
        !word(output[i + 4])) {
      continue;
    }
    size_t end = i + 5;
    while (end < output.size() && word(output[end])) ++end;
    return std::string(output.substr(i, end - i));
  }
  return "";
}

std::string homeserverDomain(std::string_view homeserver) {
  if (homeserver.starts_with("https://")) homeserver.remove_prefix(8);
  if (homeserver.starts_with("http://")) homeserver.remove_prefix(7);
  return std::string(homeserver);
}

std::string slotDisplayName(std::string_view agentName, std::string_view operatorName,
                            std::string_view slot) {
  const std::string prefix = displayPrefix(agentName);
  if (!operatorName.empty()) {
    // A numbered slot with an operator, e.g. "tolvo-slot-3" with "ops", gives "Claude OPS-3"; a
    // slot without a number suffix, e.g. "my-slot", falls through to "Claude (my-slot)".
    if (auto number = agent::slotNumberSuffix(slot)) {
      return fmt::format("{} {}-{}", prefix, upperASCII(operatorName), *number);
    }
  }
  return fmt::format("{} ({})", prefix, slot);
}

Result<std::vector<result>> provisionMatrixAccounts(const MatrixProvisionOptions& options,
                                                    std::ostream& warnings) {
  // Every check runs before anything is spawned, so bad options never reach kubectl.
  if (options.slots.empty() && !options.dispatcher) {
    return fail("at least one --slot or --dispatcher is required");
  }
  if (options.dispatcher && options.operatorName.empty()) {
    return fail("--dispatcher requires --operator");
  }
  // The display names start with the agent's first letter in upper case.
  if (options.agentName.empty()) return fail("--agent must not be empty");

  const std::string domain = homeserverDomain(options.homeserver);
  std::vector<result> results;
  // Slots are processed in the given order, and a repeated slot is provisioned again; its second
  // registration finds the existing user.
  for (const std::string& slot : options.slots) {
    auto row = provisionAccount(
        options, domain, slot, agent::slotUsername(options.agentName, options.operatorName, slot),
        slotDisplayName(options.agentName, options.operatorName, slot), warnings);
    // The first failure throws away every row, so nothing is printed; saves already made stay in
    // place.
    if (!row) return failWrap(fmt::format("slot {}", slot), row.error());
    results.push_back(std::move(*row));
  }
  // The dispatcher always comes after the slots, as "<agent>-<operator>-dispatcher", e.g.
  // "claude-ops-dispatcher" with the display name "Claude OPS Dispatcher".
  if (options.dispatcher) {
    auto row = provisionAccount(
        options, domain, kDispatcherKey,
        fmt::format("{}-{}-dispatcher", options.agentName, options.operatorName),
        fmt::format("{} {} Dispatcher", displayPrefix(options.agentName),
                    upperASCII(options.operatorName)),
        warnings);
    if (!row) return failWrap("dispatcher", row.error());
    results.push_back(std::move(*row));
  }
  return results;
}

std::string renderMatrixProvisionResults(const std::vector<result>& results,
                                         std::string_view format) {
  if (format == "json") {
    // Insertion order is kept, so every object lists slot, username, mxid, token and created in
    // that order.
    base::OrderedJson list = base::OrderedJson::array();
    for (const result& r : results) {
      base::OrderedJson item;
      item["slot"] = r.Slot;
      item["username"] = r.Username;
      item["mxid"] = r.MXID;
      item["token"] = r.Token;
      item["created"] = r.Created;
      list.push_back(std::move(item));
    }
    return base::toJSON(list, {.indent = 2, .escapeHTML = true}) + "\n";
  }
  // The widths are minimums; a longer value pushes the rest of its row to the right instead of
  // being cut.
  constexpr const char* kRow = "{:<20} {:<20} {:<8} {:<45} {}\n";
  std::string out = fmt::format(kRow, "SLOT", "USERNAME", "CREATED", "MXID", "TOKEN");
  // The rule line is always 120 dashes, whatever the widths of the rows.
  out += std::string(120, '-') + "\n";
  for (const result& r : results) {
    out += fmt::format(kRow, r.Slot, r.Username, r.Created ? "yes" : "no", r.MXID, r.Token);
  }
  return out;
}

Status runMatrixProvision(cli::Command& cmd, const cli::Args&) {
  MatrixProvisionOptions options{
      .ns = cmd.str("namespace"),
      .homeserver = cmd.str("homeserver"),
      .slots = cmd.strings("slot"),
      .agentName = cmd.str("agent"),
      .operatorName = cmd.str("operator"),
      .dispatcher = cmd.boolean("dispatcher"),
      .save = cmd.boolean("save"),
  };
  // Save warnings go to the command's error stream as they happen; on failure nothing is written
  // to the output stream.
  auto results = provisionMatrixAccounts(options, cmd.err());
  if (!results) return std::unexpected(results.error());
  cmd.out() << renderMatrixProvisionResults(*results, cmd.str("format"));
  return {};
}

}  // namespace tolvo::matrix

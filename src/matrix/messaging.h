// One-shot Matrix messaging from the shell: send a text, read the latest messages of a room, list
// the joined rooms. Each call makes its own plain requests to the client-server API (v3) with a
// bearer token; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvo::matrix {

// The base URL with every trailing "/" removed, so "https://hs/" and "https://hs//" give the
// same request URLs as "https://hs".
std::string trimHomeserver(std::string_view homeserver);

// A transaction ID for the send path: the wall-clock time in nanoseconds, in decimal. Two calls
// in one process always give increasing values, even when the clock does not move in between.
std::string newTransactionID();

// "HH:MM:SS" in the local time zone for a server time stamp in milliseconds (milliseconds are
// cut, not rounded).
std::string formatEventTime(std::int64_t originServerTs);

// PUTs one m.text message and prints the new event's ID and a newline on `out`.
Status matrixSendMessage(std::ostream& out, std::string_view homeserver, std::string_view token,
                         std::string_view roomID, std::string_view text);

// Prints up to `limit` of the latest m.room.message events, oldest first, as
// "[HH:MM:SS] sender: body". Nothing is printed unless the request succeeded.
Status matrixGetMessages(std::ostream& out, std::string_view homeserver, std::string_view token,
                         std::string_view roomID, std::int64_t limit);

// Prints one line per joined room: "<id>  <name>", or the bare ID when the room has no name.
Status matrixListRoomsTo(std::ostream& out, std::string_view homeserver, std::string_view token);

// The room's m.room.name, or "" on any failure (no name set, the request failed, a bad body).
std::string matrixRoomName(std::string_view homeserver, std::string_view token,
                           std::string_view roomID);

}  // namespace tolvo::matrix

/*
 * Turns a failed step and the library's last error code into one sentence for the user.
 * ExplainFailure starts with what failed, deals with the cases in which the code says nothing new,
 * and otherwise adds the meaning of the code. The meaning depends on the step, because a lookup is
 * answered by the rendezvous server and the later steps by the DVR.
 */
#include "error_text.h"

namespace strova::view {
namespace {

bool FromServer(Step step) { return step == Step::kServerConnect || step == Step::kLookup; }

// The negative codes are handled first, whatever the step. A lookup then has its own table, with a
// general refusal for the rest, so that its numbers are not read as answers of the DVR. Code 1 is
// worded by step: at login it means an unknown user or wrong password, elsewhere a refused user.
std::string CodeMeaning(Step step, int32_t code) {
  switch (code) {
    case -8:
      if (step == Step::kLookup) {
        return "the server's answer was not the expected one, or the DVR could not be reached "
               "in time (hole punching failed, or the DVR did not accept)";
      }
      return "the answer was not the expected one (wrong length or form, or for another "
             "channel)";
    case -9:
      if (step == Step::kLookup) {
        return "the rendezvous server did not answer the lookup in time (is it connected?)";
      }
      return FromServer(step) ? "the rendezvous server did not answer in time"
                              : "the DVR did not answer in time";
    case -13:
      return "the transport would not start connecting to the server (an address it cannot "
             "use, or a connection to it that is still being made)";
    default:
      break;
  }
  if (step == Step::kLookup) {
    switch (code) {
      case 21:
        return "the server knows no DVR of that lookup name";
      case 22:
        return "the DVR of that name is not connected to the server now";
      case 23:
        return "the server refused the lookup password";
      default:
        return "the server refused the lookup";
    }
  }
  switch (code) {
    case 1:
      return step == Step::kLogin ? "the DVR refused the login: unknown user or wrong password"
                                  : "the DVR refused the user";
    case 2:
      return "the DVR says this connection is not logged in";
    case 3:
      return "the DVR has no such recording";
    case 4:
      return "the DVR refused the channel number";
    default:
      return "the DVR refused";
  }
}

// The switch has no default, so a compiler that checks enum switches can point out a new Step
// without a text. The return after it covers values outside the enum.
const char* StepText(Step step) {
  switch (step) {
    case Step::kServerConnect:
      return "no connection to the rendezvous server";
    case Step::kLookup:
      return "the DVR was not reached through the rendezvous server";
    case Step::kDirectConnect:
      return "no connection to the DVR";
    case Step::kLogin:
      return "login failed";
    case Step::kChannels:
      return "the channel count could not be had";
    case Step::kDays:
      return "the list of days could not be had";
    case Step::kRecordings:
      return "the list of recordings could not be had";
    case Step::kOpen:
      return "the recording could not be opened";
  }
  return "failed";
}

}  // namespace

std::string ExplainFailure(Step step, int32_t code, int32_t before) {
  std::string text = StepText(step);
  // Tested first because this step sets no code, so whatever number is there belongs to something
  // else.
  if (step == Step::kDirectConnect) {
    return text +
           ": the host name did not resolve, the DVR refused the connection (wrong peer "
           "password?) or did not answer within 11 s";
  }
  // For this step an unchanged code counts as no code: the connect failed without setting one,
  // which leaves refusal or silence as the causes to name.
  if (step == Step::kServerConnect && (code == 0 || code == before)) {
    return text +
           ": the server refused the connection (wrong server password?) or did not "
           "answer at either address";
  }
  // Zero must be caught before CodeMeaning, which would word it as a refusal.
  if (code == 0) {
    return text + (step == Step::kLookup
                       ? ": the DVR refused the connection (wrong peer password?)"
                       : ": the library left no error code (not logged in, or no DVR "
                         "connection?)");
  }
  text += ": " + CodeMeaning(step, code) + " (last error " + std::to_string(code) + ")";
  // A login failing with 1 after an earlier -9 is told plainly as a refused login. Had the code
  // been 1 before the call too, this remark is added, as the two cases cannot be told apart.
  if (code == before) text += "; the code may be left from an earlier call";
  return text;
}

}  // namespace strova::view

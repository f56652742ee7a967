#pragma once
// The one check every reader of file contents goes through before it hands
// a file to the model: the file tools, search, documents and images,
// @-mentions and the completion index. The permission policy implements it
// from the user's deny rules; readers own only this interface, so none of
// them can skip what read_file refuses.
#include <memory>
#include <string_view>

namespace pelkaris::base {

class ReadGate {
 public:
  virtual ~ReadGate() = default;
  // Whether the contents of path (absolute, or relative to the project)
  // must not be read; links in it are followed to where they lead.
  virtual bool ReadDenied(std::string_view path) const = 0;
  // The same for a path known to hold no links (a file a folder walk
  // found below a real folder): cheaper, for every file of a search.
  virtual bool ReadDeniedReal(std::string_view real_path) const = 0;
  // Whether something inside folder may be denied, so a walk of it has to
  // ask for each file.
  virtual bool ReadDenyReachesInto(std::string_view folder) const = 0;
};
using ReadGatePtr = std::shared_ptr<const ReadGate>;

}  // namespace pelkaris::base

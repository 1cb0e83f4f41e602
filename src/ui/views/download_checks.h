#pragma once
// Checks a list page makes before it queues a download, with the questions they lead to.

#include <string>
#include <vector>

class QWidget;

namespace quivern {
class CNzbPart;
}

namespace quivern::ui {

// When the files of `parts` do not fit into the free space of the filesystem of `folder`, says
// so with both figures and asks whether to start anyway. True to go on.
bool ConfirmDiskSpace(QWidget* parent, const std::string& folder, const std::vector<CNzbPart*>& parts);

}  // namespace quivern::ui

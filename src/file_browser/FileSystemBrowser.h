#pragma once

#include <QString>

// What the file browser's controller asks of the window that shows it: the column browser, the
// status line, the file commands of the toolbar and the progress window. Every member is called
// on the main thread.
class FileSystemBrowser {
public:
    // Which file commands can be used.
    struct CommandStates {
        bool download = false;
        bool upload = false;
        bool remove = false;
        bool newFolder = false;
        bool operator==(const CommandStates&) const = default;
    };

    virtual ~FileSystemBrowser() = default;

    // The index of the browser's last column; -1 when it shows none.
    virtual int lastColumn() const = 0;
    // Fills column 0 from the controller's root again (the columns after it go).
    virtual void loadColumnZero() = 0;
    // Fills one column again from its parent node, keeping what can be kept of its selection.
    virtual void reloadColumn(int column) = 0;
    virtual void showStatus(const QString& text) = 0;
    virtual void enableCommands(const CommandStates& states) = 0;
    // Shows the progress window while a job runs on another thread; returns when the job has
    // closed it (the job's progress reports reach the window meanwhile).
    virtual void showProgress() = 0;
};

#pragma once

#include "file_browser/FileSystemNode.h"

#include <QWidget>

class QLabel;

// The pane beside a selected file: its picture (read from the device, CgBI pictures converted)
// or, without one, its icon; then its name, size, date and the picture's pixel size.
class FileBrowserPreview : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPictureSide = 160;

    explicit FileBrowserPreview(QWidget* parent = nullptr);

    // Shows the node (null: nothing). May read the file from the device.
    void showNode(const FileSystemNodePtr& node);
    FileSystemNodePtr node() const { return node_; }
    // Whether the picture shown is the file's own rather than its icon.
    bool showsPicture() const { return showsPicture_; }

    QLabel* picture() const { return picture_; }
    QLabel* name() const { return name_; }
    QLabel* size() const { return size_; }
    QLabel* date() const { return date_; }
    QLabel* dimension() const { return dimension_; }

private:
    FileSystemNodePtr node_;
    bool showsPicture_ = false;
    QLabel* picture_;
    QLabel* name_;
    QLabel* size_;
    QLabel* date_;
    QLabel* dimension_;
};

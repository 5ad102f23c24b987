#pragma once

#include "app/views/TextureView.h"

// The source pane's background: the "nav-bg" image.
class NavigationView : public TextureView {
    Q_OBJECT
public:
    explicit NavigationView(QWidget* parent = nullptr);
};

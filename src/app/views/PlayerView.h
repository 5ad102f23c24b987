#pragma once

#include "app/views/TextureView.h"

// Holds the preview player's controls; draws nothing of its own.
class PlayerView : public TextureView {
    Q_OBJECT
public:
    using TextureView::TextureView;
};

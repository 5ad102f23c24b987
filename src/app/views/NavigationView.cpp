/*
 * Loads the background image once, at construction; TextureView does the painting.
 */
#include "app/views/NavigationView.h"

#include "app/views/NamedImages.h"

NavigationView::NavigationView(QWidget* parent) : TextureView(parent)
{
    setBackgroundImage(NamedImages::pixmap("nav-bg"));
}

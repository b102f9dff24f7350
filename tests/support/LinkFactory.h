#pragma once
// Hands a link made by the test to the window's link factory.

#include "app/MainWindow.h"

#include <memory>

inline MainWindow::LinkFactory giveLink(std::unique_ptr<RcxLink> link)
{
    auto held = std::make_shared<std::unique_ptr<RcxLink>>(std::move(link));
    return [held] { return std::move(*held); };
}

i18n.add("en", null, {
  "filemenu.publish": "Publish to the &web",
  "filemenu.interactive": "Make this app inte&ractive…",
  "filemenu.unpublish": "&Unpublish",
  "published.heading": "My published apps",
  "published.none": "Nothing published yet",
  "published.empty": "Apps you publish from the Share menu appear here.",
  "published.browser": "Browser",
  "published.in_app": "In app",
  "published.app_gone": "This app is no longer in your library",
  "published.unpublish": "Unpublish",
  "published.unpublished": "The page is no longer published.",
});

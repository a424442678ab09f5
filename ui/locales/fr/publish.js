i18n.add("fr", null, {
  "filemenu.publish": "Publier sur le &web",
  "filemenu.interactive": "Rendre cette app inte&ractive…",
  "filemenu.unpublish": "&Annuler la publication",
  "published.heading": "Mes apps publiées",
  "published.none": "Rien n’est encore publié",
  "published.empty": "Les apps que vous publiez depuis le menu Partager apparaissent ici.",
  "published.browser": "Navigateur",
  "published.in_app": "Dans l’app",
  "published.app_gone": "Cette app n’est plus dans votre bibliothèque",
  "published.unpublish": "Annuler la publication",
  "published.unpublished": "La page n’est plus publiée.",
});

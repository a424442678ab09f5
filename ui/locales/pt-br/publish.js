i18n.add("pt-br", null, {
  "filemenu.publish": "Publicar na &web",
  "filemenu.interactive": "Tornar este app inte&rativo…",
  "filemenu.unpublish": "Cancelar p&ublicação",
  "published.heading": "Meus apps publicados",
  "published.none": "Nada publicado ainda",
  "published.empty": "Os apps que você publicar pelo menu Compartilhar aparecem aqui.",
  "published.browser": "Navegador",
  "published.in_app": "No app",
  "published.app_gone": "Este app não está mais na sua biblioteca",
  "published.unpublish": "Cancelar publicação",
  "published.unpublished": "A página não está mais publicada.",
});

// A module script, loaded with crossorigin as the installer's page loads its
// own modules.
window.moduleRan = true;

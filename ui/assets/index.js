console.log("Korvex Pro");
